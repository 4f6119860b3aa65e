/*
 * Converts chat messages between AppMessage and JSON text. Parsing runs a record reader over the
 * located tree, so its errors carry positions, and checks the version last; serializing writes the
 * envelope by hand and leaves only the body to the generic writer. Both directions share one name
 * table.
 */
#include "core/protocol/app_message.hpp"

#include <array>

#include "core/json/reader.hpp"
#include "core/protocol/frame.hpp"

namespace qv {

namespace {

// The position of a name is the numeric value of its AppMessageType, relied on by casts in both
// directions, so the order must match the enumerators.
constexpr std::array<std::string_view, 10> kTypeNames = {
    "chat.text", "chat.image",   "chat.voice",  "chat.file",   "chat.receipt",
    "chat.edit", "chat.retract", "chat.typing", "sys.profile", "rtc.signal",
};

Result<AppMessage, JsonError> read_app_message(std::string_view text) {
  // Trailing text is left unchecked here, so a bad member is reported ahead of trailing
  // characters.
  json::Document doc = TRY(json::read_document(text));
  AppMessage m;
  // A named lambda, since the field list keeps only a reference to it during the read.
  auto read_type = [&m](const json::ValueRef& v) -> json::Status {
    m.type = static_cast<AppMessageType>(TRY(v.variant(kTypeNames)));
    return {};
  };
  TRY_VOID(json::ValueRef(doc).read_object("struct AppMessage",
                                           {
                                               json::required("v", m.v),
                                               json::required("type", read_type),
                                               json::required("id", m.id),
                                               json::required("ts", m.ts),
                                               json::optional("reply_to", m.reply_to),
                                               json::defaulted("body", m.body),
                                           }));
  TRY_VOID(json::expect_end(text, doc.end));
  return m;
}

}  // namespace

std::string_view app_message_type_name(AppMessageType t) {
  // No bounds check: t must be one of the values the table covers.
  return kTypeNames[static_cast<std::size_t>(t)];
}

std::optional<AppMessageType> app_message_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == name) return static_cast<AppMessageType>(i);
  return std::nullopt;
}

AppMessage new_app_message(AppMessageType type, json::Value body) {
  AppMessage m;
  m.type = type;
  m.id = new_mid();
  m.ts = now_ms();
  // Fields not assigned here, v and reply_to, keep their AppMessage defaults.
  m.body = std::move(body);
  return m;
}

// Members come out in this fixed order, whereas a json::Value would sort them by name.
CoreResult<std::string> serialize_app_message(const AppMessage& m) {
  std::string out;
  out.reserve(128);
  out += "{\"v\":";
  out += std::to_string(m.v);
  out += ",\"type\":";
  json::write_json_string(out, app_message_type_name(m.type));
  out += ",\"id\":";
  json::write_json_string(out, m.id);
  out += ",\"ts\":";
  out += std::to_string(m.ts);
  // An unset reply_to is left out, not written as null; the reader accepts both.
  if (m.reply_to) {
    out += ",\"reply_to\":";
    json::write_json_string(out, *m.reply_to);
  }
  out += ",\"body\":";
  m.body.write_json(out);
  out += '}';
  return out;
}

CoreResult<AppMessage> parse_app_message(std::string_view text) {
  auto m = read_app_message(text);
  if (!m) return err(CoreError::serde(std::move(m).error()));
  // The version is judged only on a message that read cleanly.
  if (m->v != 1) return err(CoreError::unsupported_version(m->v));
  return std::move(m).value();
}

}  // namespace qv
