// The payloads of "evt://file" for both ends of a transfer (members in name order, as every
// payload object is written).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/json/value.hpp"

namespace qv::rtc {

inline constexpr const char* kFileEvent = "evt://file";

// Where the sessions report: the back end emits each payload as "evt://file".
using FileEventSink = std::function<void(json::Value payload)>;

json::Value file_progress_payload(const std::string& mid, std::uint64_t sent);
json::Value file_sent_payload(const std::string& account_id, const std::string& mid);
json::Value file_send_error_payload(const std::string& account_id, const std::string& error,
                                    const std::string& mid);
json::Value file_received_payload(const std::string& account_id, const std::string& mid,
                                  const std::string& name, const std::string& path,
                                  std::uint64_t size);
json::Value file_receive_error_payload(const std::string& account_id, const std::string& error,
                                       const std::string& mid);

}  // namespace qv::rtc
