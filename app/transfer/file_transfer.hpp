// Direct file transfers between two devices: the send_file command with its two tasks, and the
// signalling of offer and answer inside sealed "rtc.signal" messages.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"
#include "app/transfer/signal.hpp"
#include "core/json/value.hpp"

namespace qv {

// Starts a transfer of the file at `path` to the contact and answers {"mid"} at once; its
// progress and end reach the page as "evt://file".
boost::asio::awaitable<Answer> send_file(Context& ctx, std::string account_id, std::string path);

// Seals one signal for the contact and hands it to the node; never kept by a storing node.
boost::asio::awaitable<Result<void, std::string>> send_rtc_signal(Context& ctx,
                                                                  std::string account_id,
                                                                  rtc::SignalPayload signal);

// An incoming "rtc.signal" body: an answer goes to the transfer waiting for it, an offer from a
// contact starts a receiving session unless that contact has one running already or the most
// receives that may run at once do. A refused offer is not answered and leaves one line on
// standard error. Anything else is passed over.
void handle_rtc_signal(Context& ctx, const std::string& account_id, const json::Value& body);

// Makes handle_rtc_signal the flow's handler of incoming signals.
void install_rtc_signal_handler(Context& ctx);

}  // namespace qv
