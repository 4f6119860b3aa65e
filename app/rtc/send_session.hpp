// The sending side of one direct transfer: offer, answer, the peer's "ready", then the header,
// the file's chunks and the completion on the data channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/rtc/file_io.hpp"
#include "app/rtc/mailbox.hpp"
#include "app/rtc/peer.hpp"
#include "app/rtc/signal.hpp"

namespace qv::rtc {

struct SendLimits {
  std::chrono::milliseconds gathering{10'000};
  std::chrono::milliseconds answer{60'000};
  std::chrono::milliseconds channel_ready{20'000};  // CHANNEL_READY_TIMEOUT
  std::chrono::milliseconds close_grace{300};       // CLOSE_GRACE
  // How long the channel's buffer may stay full, and may take to drain at the end.
  std::chrono::milliseconds stalled{60'000};
  // Sending pauses while more than `high_water` bytes wait in the channel and goes on below
  // `low_water`.
  std::uint64_t high_water = 1 << 20;
  std::uint64_t low_water = 256 << 10;
};

// Success, or the failing step's text. The session releases both queue ends when it ends.
boost::asio::awaitable<RtcResult<void>> run_file_send_session(
    PeerFactory make_peer, std::string mid, std::string name, FileSource file,
    MailboxSender<SignalPayload> signals, MailboxReceiver<SignalPayload> answers,
    std::function<void(std::uint64_t)> progress, SendLimits limits = {});

}  // namespace qv::rtc
