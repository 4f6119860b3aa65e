// The relay frame: the one record of every WebSocket text message between a node connection
// and a relay node, its builders, its reader and its exact compact writer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace qv {

enum class FrameKind : std::uint8_t {
  Hello,
  Auth,
  Register,
  KeypkgGet,
  KeypkgPut,
  Msg,
  Ack,
  Pull,
  PresenceSub,
  PresencePub,
  StoreSet,
  SubkeyAuth,
  Ping,
  Pong,
  Err,
};
inline constexpr std::size_t kFrameKindCount = 15;

// The wire names, in enumeration order.
extern const std::array<std::string_view, kFrameKindCount> kFrameKindNames;
// "hello", "auth", ..., "err".
std::string_view frame_kind_name(FrameKind k);
// The kind whose wire name is exactly name.
std::optional<FrameKind> frame_kind_from_name(std::string_view name);

struct Frame {
  std::uint8_t pv = 1;
  FrameKind kind = FrameKind::Hello;
  std::string mid;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::uint64_t> ts;
  std::optional<json::Value> payload;
  bool store = false;

  bool operator==(const Frame&) const = default;
};

// pv 1, the kind, a fresh mid, ts = now_ms() read after the mid was made.
Frame new_frame(FrameKind kind);
// Sets both from and to (present even when empty).
Frame frame_with_route(Frame f, std::string_view from, std::string_view to);
// Sets the payload (present whatever the value, null included).
Frame frame_with_payload(Frame f, json::Value payload);

// A fresh UUID version 7 text (36 characters) from the clock and the OS random source.
std::string new_mid();
// The same for a given time in milliseconds (the random bits are still fresh).
std::string new_mid_at(std::uint64_t ms);

// Milliseconds since 1970-01-01T00:00:00Z, truncated; 0 before 1970.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Reads one frame: Serde for text that is no frame, UnsupportedVersion when pv is not 1,
// Format("mid is not a valid UUID") when the mid is in none of the four UUID forms.
CoreResult<Frame> parse_frame(std::string_view text);
// The frame's compact JSON text, members in declaration order.
CoreResult<std::string> serialize_frame(const Frame& f);

}  // namespace qv
