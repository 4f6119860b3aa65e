// The events that the back end sends the page: their names, and one builder for each event
// and payload form. Payloads are JSON objects, whose members the one JSON value type keeps
// (and writes) in ascending byte order of their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/events.hpp"
#include "core/json/value.hpp"

namespace qv::events {

inline constexpr const char* kMessage = "evt://message";
inline constexpr const char* kConn = "evt://conn";
inline constexpr const char* kPresence = "evt://presence";
inline constexpr const char* kTyping = "evt://typing";
inline constexpr const char* kAck = "evt://ack";
inline constexpr const char* kEdit = "evt://edit";
inline constexpr const char* kProfile = "evt://profile";
inline constexpr const char* kFile = "evt://file";

// The body that a retracted message shows.
inline constexpr const char* kRetractedBody = "[已撤回]";

// An incoming chat message, stored and acknowledged (dir "in", state "delivered").
json::Value message(std::string_view account_id, std::string_view mid, std::string_view body,
                    std::uint64_t ts);
// A state change of an own message: "delivered", "queued", "stored" or "read".
json::Value ack(std::string_view mid, std::string_view state);

struct PresenceEntry {
  std::string account_id;
  bool online = false;
};
// A presence snapshot; opk_low is the frame's member as it is (null when absent).
json::Value presence_snapshot(const std::vector<PresenceEntry>& accounts, json::Value opk_low);
// One account's presence; account_id absent when the frame names no known account.
json::Value presence(const std::optional<std::string>& account_id, bool online);

json::Value typing(std::string_view account_id);
// An incoming edit (retracted false) or retraction (retracted true, body kRetractedBody).
json::Value edit_received(std::string_view account_id, std::string_view mid, std::string_view body,
                          bool retracted);
// The own edit, as sent with send_control; absent values are null.
json::Value edit_sent(std::string_view account_id, const std::optional<std::string>& mid,
                      const std::optional<std::string>& body);
// The own retraction, as sent with send_control (state "retracted").
json::Value retract_sent(std::string_view account_id, const std::optional<std::string>& mid);
json::Value profile(std::string_view account_id, std::string_view peer_nickname);
json::Value conn(bool online);

// "evt://message" with its payload.
void emit_message_event(EventSink& sink, json::Value payload);

}  // namespace qv::events
