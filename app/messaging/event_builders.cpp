/*
 * Builds the JSON payloads of the events the back end emits, so that their keys and fixed values
 * stand in one place. The builders only turn their arguments into an object: they keep no state,
 * take no locks and look nothing up. Emitting is left to the caller, except in emit_message_event.
 */
#include "app/messaging/event_builders.hpp"

namespace qv::events {

namespace {
// A missing value becomes JSON null, so the key is still present; an empty string stays an empty
// string.
json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}
}  // namespace

// For incoming messages only: "dir" and "state" are fixed to "in" and "delivered".
json::Value message(std::string_view account_id, std::string_view mid, std::string_view body,
                    std::uint64_t ts) {
  return json::Value::object({
      {"account_id", account_id},
      {"body", body},
      {"dir", "in"},
      {"mid", mid},
      {"state", "delivered"},
      {"ts", ts},
  });
}

json::Value ack(std::string_view mid, std::string_view state) {
  return json::Value::object({{"mid", mid}, {"state", state}});
}

// opk_low is passed on as given, whatever its JSON type. No accounts gives an empty array, not
// null.
json::Value presence_snapshot(const std::vector<PresenceEntry>& accounts, json::Value opk_low) {
  json::Array list;
  list.reserve(accounts.size());
  for (const PresenceEntry& e : accounts)
    list.push_back(json::Value::object({{"account_id", e.account_id}, {"online", e.online}}));
  return json::Value::object(
      {{"opk_low", std::move(opk_low)}, {"snapshot_accounts", std::move(list)}});
}

json::Value presence(const std::optional<std::string>& account_id, bool online) {
  return json::Value::object({{"account_id", text_or_null(account_id)}, {"online", online}});
}

json::Value typing(std::string_view account_id) {
  return json::Value::object({{"account_id", account_id}});
}

// "edited" and "retracted" are always opposites: retracted=true gives edited=false. The body is
// the caller's in both cases; no retraction text is put in here.
json::Value edit_received(std::string_view account_id, std::string_view mid, std::string_view body,
                          bool retracted) {
  return json::Value::object({
      {"account_id", account_id},
      {"body", body},
      {"edited", !retracted},
      {"mid", mid},
      {"retracted", retracted},
  });
}

// send_control hands over its optionals unchanged, so a missing text is null here although the
// notice itself carried an empty string.
json::Value edit_sent(std::string_view account_id, const std::optional<std::string>& mid,
                      const std::optional<std::string>& body) {
  return json::Value::object({
      {"account_id", account_id},
      {"body", text_or_null(body)},
      {"edited", true},
      {"mid", text_or_null(mid)},
  });
}

// Marks the retraction by "state" and the fixed kRetractedBody, where edit_received uses flags.
json::Value retract_sent(std::string_view account_id, const std::optional<std::string>& mid) {
  return json::Value::object({
      {"account_id", account_id},
      {"body", kRetractedBody},
      {"mid", text_or_null(mid)},
      {"state", "retracted"},
  });
}

json::Value profile(std::string_view account_id, std::string_view peer_nickname) {
  return json::Value::object({{"account_id", account_id}, {"peer_nickname", peer_nickname}});
}

json::Value conn(bool online) {
  return json::Value::object({{"online", online}});
}

// Emits the payload under kMessage without checking its shape.
void emit_message_event(EventSink& sink, json::Value payload) {
  sink.emit(kMessage, std::move(payload));
}

}  // namespace qv::events
