// The time limits and the pacing of direct file transfers, for both sides. The defaults are
// the ones the program runs with; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::rtc {

struct SendLimits {
  std::chrono::milliseconds gathering{10'000};
  std::chrono::milliseconds answer{60'000};
  std::chrono::milliseconds channel_ready{20'000};  // CHANNEL_READY_TIMEOUT
  std::chrono::milliseconds close_grace{300};       // CLOSE_GRACE
  // How long the channel's buffer may stay full, and how long the end of the file may take to
  // reach the peer once the buffer is empty.
  std::chrono::milliseconds stalled{60'000};
  // Sending pauses while more than `high_water` bytes wait in the channel; it looks again every
  // millisecond, and at once when the amount falls below `low_water`.
  std::uint64_t high_water = 1 << 20;
  std::uint64_t low_water = 256 << 10;
};

struct ReceiveLimits {
  std::chrono::milliseconds gathering{10'000};
  std::chrono::milliseconds header{30'000};  // header_timeout, from the answer being queued
  // completion_timeout, counted from the last chunk received (or the header, before any).
  std::chrono::milliseconds idle{60'000};
  // How long the channel's close may take to be answered by the sender before the connection
  // is closed anyway.
  std::chrono::milliseconds channel_close{2'000};
  // Files received at the same time, from different contacts; each holds a peer connection
  // with its threads and sockets, so further offers are turned away until one ends.
  std::size_t at_once = 3;
};

struct TransferLimits {
  SendLimits send;
  ReceiveLimits receive;
};

}  // namespace qv::rtc
