// The payload records that relay frames carry, their JSON writers and readers, and the texts
// that are signed inside payloads, so that node and client build them in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace qv {

enum class AckStatus : std::uint8_t { Delivered, Stored, Expired };
std::string_view ack_status_name(AckStatus s);

enum class ErrorCode : std::uint8_t {
  E_AUTH,
  E_OFFLINE,
  E_STORED,
  E_QUOTA,
  E_NOUSER,
  E_RATE,
  E_VERSION,
};
std::string_view error_code_name(ErrorCode c);
std::optional<ErrorCode> error_code_from_name(std::string_view name);

struct OpkEntry {
  std::uint32_t id = 0;
  std::string key;  // base64 X25519 public key
  bool operator==(const OpkEntry&) const = default;
};

struct DeviceEntry {
  std::string device_id;
  std::string ek;   // base64 Ed25519 device public key
  std::string sig;  // base64 identity signature over device_signed_text
  bool operator==(const DeviceEntry&) const = default;
};

struct RegisterPayload {
  std::string account_id;
  std::string nickname_hash;
  std::string ik;
  std::string ikdh;
  std::uint32_t spk_epoch = 0;
  std::string spk;
  std::string spk_sig;
  std::vector<OpkEntry> opk_batch;
  std::vector<DeviceEntry> devices;
  bool operator==(const RegisterPayload&) const = default;
};

struct AuthPayload {
  std::string device_id;
  std::uint64_t ts = 0;
  std::string nonce;
  std::string sig;
  bool operator==(const AuthPayload&) const = default;
};

struct AckPayload {
  std::string ref_mid;
  AckStatus status = AckStatus::Delivered;
  std::optional<std::uint64_t> deleted_at;
  std::optional<std::string> node_sig;
  bool opk_low = false;
  bool operator==(const AckPayload&) const = default;
};

struct ErrorPayload {
  std::string ref_mid;
  ErrorCode code = ErrorCode::E_AUTH;
  std::string msg;
  bool operator==(const ErrorPayload&) const = default;
};

struct HelloReply {
  std::string ref_mid;
  std::uint64_t version = 1;
  std::string node_fp;
  std::uint64_t server_time = 0;
};

struct KeyPackageReply {
  std::string account_id;
  std::string ik;
  std::string ikdh;
  std::uint32_t spk_epoch = 0;
  std::string spk;
  std::string spk_sig;
  std::optional<OpkEntry> opk;
  std::uint64_t opk_left = 0;
  bool opk_low = false;
  std::vector<std::string> devices;
};

struct OpkLowNotice {
  std::string account_id;
};

// A device of an account went online or offline.
struct PresenceChange {
  std::string account_id;
  std::string device_id;
  bool online = false;
};

// --- writers -------------------------------------------------------------------------------

json::Value ack_payload_to_json(const AckPayload& p);
json::Value error_payload_to_json(const ErrorPayload& p);
// The err payload for a text that was no readable frame: "code" and "msg", no "ref_mid".
json::Value unreadable_frame_error_json(ErrorCode code, std::string_view msg);
json::Value hello_reply_to_json(const HelloReply& r);
// Every member but "ref_mid", which the node adds afterwards.
json::Value node_bundle_json(const KeyPackageReply& r);
json::Value opk_low_notice_to_json(const OpkLowNotice& n);
json::Value presence_change_to_json(const PresenceChange& c);
// One snapshot element {device_id, online}, online being whether the id is connected.
json::Value device_list_json(const std::string& device_id, const std::set<std::string>& online);
// The snapshot answer {ref_mid, snapshot}.
json::Value presence_snapshot_json(std::string_view ref_mid, json::Array snapshot);

json::Value register_payload_to_json(const RegisterPayload& p);
// Adds "opk_batch" and "devices" to a register payload being written, also when empty.
void write_register_lists(json::Value& payload, const std::vector<OpkEntry>& opk_batch,
                          const std::vector<DeviceEntry>& devices);
json::Value auth_payload_to_json(const AuthPayload& p);
json::Value opk_batch_to_json(const std::vector<OpkEntry>& batch);
json::Value keypkg_get_payload(std::string_view account_id);
json::Value keypkg_put_payload(const std::vector<OpkEntry>& batch);
json::Value store_set_payload(bool enabled);
json::Value presence_sub_payload(const std::vector<std::string>& account_ids);

// --- readers: the record, or a Serde error with the JSON reader's message -------------------

enum class RegisterField : std::uint8_t {
  AccountId,
  NicknameHash,
  Ik,
  Ikdh,
  SpkEpoch,
  Spk,
  SpkSig,
  OpkBatch,
  Devices,
  Other,
};
RegisterField register_payload_field(std::string_view name);

enum class AckField : std::uint8_t { RefMid, Status, DeletedAt, NodeSig, OpkLow, Other };
AckField ack_payload_field(std::string_view name);

CoreResult<RegisterPayload> register_payload_from_json(const json::Value& v);
CoreResult<AuthPayload> auth_payload_from_json(const json::Value& v);
// Takes the object form and the array form that lists the members in declaration order.
CoreResult<AckPayload> ack_payload_from_json(const json::Value& v);
CoreResult<AckStatus> ack_status_from_json(const json::Value& v);
// "unknown variant `{}`, expected one of `delivered`, `stored`, `expired`".
std::string ack_status_unknown_variant(std::string_view found);
CoreResult<std::vector<OpkEntry>> opk_entry_from_json(const json::Value& v);
CoreResult<std::vector<DeviceEntry>> device_entry_from_json(const json::Value& v);
CoreResult<ErrorCode> error_code_from_json(const json::Value& v);

// --- signed texts ---------------------------------------------------------------------------

// device_id immediately followed by ek, exactly as sent.
std::string device_signed_text(std::string_view device_id, std::string_view ek);
// "n-{ts}-{device_id}"
std::string auth_nonce(std::uint64_t ts, std::string_view device_id);
// "auth:{node_fp}:{ts}:{nonce}"
std::string auth_signed_text(std::string_view node_fp, std::uint64_t ts, std::string_view nonce);
// "destroy:{mid}:{deleted_at}"
std::string deletion_signed_text(std::string_view mid, std::uint64_t deleted_at);
// "expired:{mid}"
std::string expiry_signed_text(std::string_view mid);

}  // namespace qv
