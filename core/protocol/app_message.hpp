// The plaintext record that travels sealed inside a session envelope: a version, a kind, an
// id, a time stamp, an optional reference and a free JSON body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace qv {

enum class AppMessageType : std::uint8_t {
  ChatText,
  ChatImage,
  ChatVoice,
  ChatFile,
  ChatReceipt,
  ChatEdit,
  ChatRetract,
  ChatTyping,
  SysProfile,
  RtcSignal,
};

// The wire name ("chat.text", ...).
std::string_view app_message_type_name(AppMessageType t);
// Exact, case-sensitive match of a wire name.
std::optional<AppMessageType> app_message_type_from_name(std::string_view name);

struct AppMessage {
  std::uint8_t v = 1;
  AppMessageType type = AppMessageType::ChatText;
  std::string id;
  std::uint64_t ts = 0;
  std::optional<std::string> reply_to;
  json::Value body;

  bool operator==(const AppMessage&) const = default;
};

// v 1, a fresh message id, the current time, no reply_to.
AppMessage new_app_message(AppMessageType type, json::Value body);

// Compact JSON with the members "v", "type", "id", "ts", ["reply_to",] "body" in this order.
CoreResult<std::string> serialize_app_message(const AppMessage& m);

// Reads an opened plaintext; a version other than 1 is refused only after a clean read.
CoreResult<AppMessage> parse_app_message(std::string_view text);
inline CoreResult<AppMessage> parse_app_message(const Bytes& bytes) {
  return parse_app_message(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qv
