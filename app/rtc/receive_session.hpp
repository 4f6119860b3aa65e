// The receiving side of one direct transfer: answers the offer, takes the header, the chunks
// and the completion from the data channel, checks the length, saves the file in the
// downloads folder and reports the outcome with one "evt://file" payload.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/rtc/file_events.hpp"
#include "app/rtc/mailbox.hpp"
#include "app/rtc/peer.hpp"
#include "app/rtc/signal.hpp"

namespace qv::rtc {

struct ReceiveLimits {
  std::chrono::milliseconds gathering{10'000};
  std::chrono::milliseconds header{30'000};  // header_timeout, from the answer being queued
  // completion_timeout, counted from the last chunk received (or the header, before any).
  std::chrono::milliseconds idle{60'000};
};

// Runs to its end; its only effects are the answer in `answers`, the file and one payload
// handed to `emit`.
boost::asio::awaitable<void> run_file_receive_session(PeerFactory make_peer, std::string account_id,
                                                      SignalPayload offer,
                                                      std::filesystem::path downloads,
                                                      MailboxSender<SignalPayload> answers,
                                                      FileEventSink emit, ReceiveLimits limits = {});

}  // namespace qv::rtc
