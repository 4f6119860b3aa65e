// The receiving side of one direct transfer: reads the offer before it builds anything,
// answers it, takes the header, the chunks and the completion from the data channel (failing
// at the first byte past the header's size, or when the disk lacks room for that size), checks
// the length, saves the file in the downloads folder beside any file of the same name and
// reports the outcome with one "evt://file" payload.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "app/runtime/mailbox.hpp"
#include "app/state/transfer_limits.hpp"
#include "app/transfer/file_events.hpp"
#include "app/transfer/peer.hpp"
#include "app/transfer/signal.hpp"

namespace qv::rtc {

// Runs to its end; its only effects are the answer in `answers`, the file and one payload
// handed to `emit`.
boost::asio::awaitable<void> run_file_receive_session(PeerFactory make_peer, std::string account_id,
                                                      SignalPayload offer,
                                                      std::filesystem::path downloads,
                                                      MailboxSender<SignalPayload> answers,
                                                      FileEventSink emit, ReceiveLimits limits = {});

}  // namespace qv::rtc
