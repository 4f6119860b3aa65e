/*
 * Builds the JSON objects that report a transfer's progress and end; they share no state and
 * depend on their arguments alone, so several threads may call them at once.
 */
#include "app/transfer/file_events.hpp"

namespace qv::rtc {

// Carries neither account_id nor state, unlike the payloads for an end, so a listener finds the
// transfer by mid and knows progress by the missing state.
json::Value file_progress_payload(const std::string& mid, std::uint64_t sent) {
  return json::Value::object({{"mid", mid}, {"sent", sent}});
}

json::Value file_sent_payload(const std::string& account_id, const std::string& mid) {
  return json::Value::object({{"account_id", account_id}, {"mid", mid}, {"state", "sent"}});
}

json::Value file_send_error_payload(const std::string& account_id, const std::string& error,
                                    const std::string& mid) {
  return json::Value::object(
      {{"account_id", account_id}, {"error", error}, {"mid", mid}, {"state", "error"}});
}

json::Value file_received_payload(const std::string& account_id, const std::string& mid,
                                  const std::string& name, const std::string& path,
                                  std::uint64_t size) {
  return json::Value::object({{"account_id", account_id},
                              {"mid", mid},
                              {"name", name},
                              {"path", path},
                              {"size", size},
                              {"state", "received"}});
}

// Has the same members and the same state as a send error, so the payload alone does not show
// which end failed.
json::Value file_receive_error_payload(const std::string& account_id, const std::string& error,
                                       const std::string& mid) {
  return json::Value::object(
      {{"account_id", account_id}, {"error", error}, {"mid", mid}, {"state", "error"}});
}

}  // namespace qv::rtc
