/*
 * Turns the payload records of relay frames into JSON values and back, and builds the texts that
 * get signed. Writers assemble an object directly from a record and add some optional members only
 * when they carry something. Readers fill a local record through the JSON reader's field lists, so
 * a failed read hands back an error and no half-filled record; JSON errors become Serde errors at
 * the public functions. Enumerations and field names rest on constant tables whose order must
 * match the enumerators. The functions share no mutable state.
 */
#include "core/protocol/payloads.hpp"

#include <array>

#include "core/json/reader.hpp"

namespace qv {

namespace {

// Each of these tables is indexed by the value of its enumeration in the header, so names and
// enumerators must be reordered together. For instance, Stored is 1 and entry 1 is "stored".
constexpr std::array<std::string_view, 3> kAckStatusNames = {"delivered", "stored", "expired"};
constexpr std::array<std::string_view, 7> kErrorCodeNames = {
    "E_AUTH", "E_OFFLINE", "E_STORED", "E_QUOTA", "E_NOUSER", "E_RATE", "E_VERSION",
};
constexpr std::array<std::string_view, 9> kRegisterFieldNames = {
    "account_id", "nickname_hash", "ik",        "ikdh",    "spk_epoch",
    "spk",        "spk_sig",       "opk_batch", "devices",
};
constexpr std::array<std::string_view, 5> kAckFieldNames = {
    "ref_mid", "status", "deleted_at", "node_sig", "opk_low",
};
// Counts the leading members, ref_mid and status, that the array spelling cannot leave off.
constexpr std::size_t kAckRequiredItems = 2;

// Bridges the two error types: the helpers below return JsonError, the public readers CoreError. A
// value passes through unchanged.
template <class T>
CoreResult<T> as_core(Result<T, JsonError> r) {
  if (!r) return err(CoreError::serde(std::move(r).error()));
  return std::move(r).value();
}

// Returns N when the name is not found, which is one past the last valid index. Callers either
// test for it or rely on it being the value of an enumerator named Other.
template <std::size_t N>
std::size_t index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return N;
}

Result<AckStatus, JsonError> read_ack_status(const json::ValueRef& v) {
  const std::string* s = v.as_string();
  if (!s) return err(v.invalid_type("variant identifier"));
  std::size_t i = index_of(kAckStatusNames, *s);
  // The error is made through v, and its wording comes from the shared message function, so every
  // refusal of an unknown status reads alike.
  if (i == kAckStatusNames.size()) return err(v.error(ack_status_unknown_variant(*s)));
  return static_cast<AckStatus>(i);
}

Result<OpkEntry, JsonError> read_opk_entry(const json::ValueRef& v) {
  OpkEntry e;
  TRY_VOID(v.read_object("struct OpkEntry", {
                                                json::required("id", e.id),
                                                json::required("key", e.key),
                                            }));
  return e;
}

Result<DeviceEntry, JsonError> read_device_entry(const json::ValueRef& v) {
  DeviceEntry e;
  TRY_VOID(v.read_object("struct DeviceEntry", {
                                                   json::required("device_id", e.device_id),
                                                   json::required("ek", e.ek),
                                                   json::required("sig", e.sig),
                                               }));
  return e;
}

// Reads an array of records with the given item reader. The items collect in a local vector, so a
// caller sees the complete list or an error.
template <class T, class ReadOne>
Result<std::vector<T>, JsonError> read_list(const json::ValueRef& v, ReadOne read_one) {
  std::vector<T> out;
  TRY_VOID(v.read_array("a sequence", [&](const json::ValueRef& item) -> json::Status {
    out.push_back(TRY(read_one(item)));
    return {};
  }));
  return out;
}

// Gives the list reader the shape that a field of read_object takes: a value in, a status out. The
// target is assigned only after the whole list was read, so an error leaves it untouched.
json::Status read_opk_list(const json::ValueRef& v, std::vector<OpkEntry>& out) {
  out = TRY(read_list<OpkEntry>(v, read_opk_entry));
  return {};
}

json::Status read_device_list(const json::ValueRef& v, std::vector<DeviceEntry>& out) {
  out = TRY(read_list<DeviceEntry>(v, read_device_entry));
  return {};
}

Result<AckPayload, JsonError> read_ack_object(const json::ValueRef& v) {
  AckPayload p;
  // read_ack_status returns a value instead of filling a target, so this adapter stores it. It
  // refers to p, which has to outlive the read_object call.
  auto status = [&p](const json::ValueRef& s) -> json::Status {
    p.status = TRY(read_ack_status(s));
    return {};
  };
  TRY_VOID(v.read_object("struct AckPayload", {
                                                  json::required("ref_mid", p.ref_mid),
                                                  json::required("status", status),
                                                  json::optional("deleted_at", p.deleted_at),
                                                  json::optional("node_sig", p.node_sig),
                                                  json::defaulted("opk_low", p.opk_low),
                                              }));
  return p;
}

// The array spelling: the members in declaration order; the trailing optional ones may be
// left off.
Result<AckPayload, JsonError> read_ack_array(const json::ValueRef& v) {
  AckPayload p;
  std::size_t count = 0;
  TRY_VOID(v.read_array("struct AckPayload", [&](const json::ValueRef& item) -> json::Status {
    // The count goes up for each item, even those past the fifth, because the length messages
    // below need the full number.
    switch (count++) {
      case 0:
        return json::read_into(item, p.ref_mid);
      case 1:
        p.status = TRY(read_ack_status(item));
        return {};
      case 2:
        return json::read_into(item, p.deleted_at);
      case 3:
        return json::read_into(item, p.node_sig);
      case 4:
        return json::read_into(item, p.opk_low);
      default:
        // Surplus items are counted but not looked at; the check after the loop refuses the array.
        return {};
    }
  }));
  // An array holding only a ref_mid gives "invalid length 1, expected struct AckPayload with 5
  // elements". Items are read before lengths are judged, so an error from read_array is returned
  // ahead of this one.
  if (count < kAckRequiredItems)
    return err(v.error("invalid length " + std::to_string(count) +
                       ", expected struct AckPayload with 5 elements"));
  // Six items give "invalid length 6, expected fewer elements in array"; two to five pass.
  if (count > kAckFieldNames.size())
    return err(
        v.error("invalid length " + std::to_string(count) + ", expected fewer elements in array"));
  return p;
}

json::Value opk_entry_json(const OpkEntry& e) {
  return json::Value::object({{"id", e.id}, {"key", e.key}});
}

}  // namespace

std::string_view ack_status_name(AckStatus s) {
  return kAckStatusNames[static_cast<std::size_t>(s)];
}

std::string_view error_code_name(ErrorCode c) {
  return kErrorCodeNames[static_cast<std::size_t>(c)];
}

// Matches the whole name exactly, including case, and gives nullopt for anything else.
std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  std::size_t i = index_of(kErrorCodeNames, name);
  if (i == kErrorCodeNames.size()) return std::nullopt;
  return static_cast<ErrorCode>(i);
}

// --- writers ---

json::Value ack_payload_to_json(const AckPayload& p) {
  json::Value v =
      json::Value::object({{"ref_mid", p.ref_mid}, {"status", ack_status_name(p.status)}});
  // Tests presence, not value, so a deleted_at of 0 is still written. The flag opk_low is
  // different: it appears only when true, and an acknowledgement without it reads back as false.
  if (p.deleted_at) v.set("deleted_at", *p.deleted_at);
  if (p.node_sig) v.set("node_sig", *p.node_sig);
  if (p.opk_low) v.set("opk_low", true);
  return v;
}

json::Value error_payload_to_json(const ErrorPayload& p) {
  return json::Value::object(
      {{"ref_mid", p.ref_mid}, {"code", error_code_name(p.code)}, {"msg", p.msg}});
}

json::Value unreadable_frame_error_json(ErrorCode code, std::string_view msg) {
  return json::Value::object({{"code", error_code_name(code)}, {"msg", msg}});
}

json::Value hello_reply_to_json(const HelloReply& r) {
  return json::Value::object({{"ref_mid", r.ref_mid},
                              {"version", r.version},
                              {"node_fp", r.node_fp},
                              {"server_time", r.server_time}});
}

json::Value node_bundle_json(const KeyPackageReply& r) {
  json::Value v = json::Value::object({{"account_id", r.account_id},
                                       {"ik", r.ik},
                                       {"ikdh", r.ikdh},
                                       {"spk_epoch", r.spk_epoch},
                                       {"spk", r.spk},
                                       {"spk_sig", r.spk_sig}});
  // The one-time key is left out when there is none, but opk_left and opk_low are written in any
  // case, even as 0 and false. An empty device list is left out as well, unlike in a register
  // payload.
  if (r.opk) v.set("opk", opk_entry_json(*r.opk));
  v.set("opk_left", r.opk_left);
  v.set("opk_low", r.opk_low);
  if (!r.devices.empty()) {
    json::Array devices(r.devices.begin(), r.devices.end());
    v.set("devices", std::move(devices));
  }
  return v;
}

// The record has no flag of its own; sending the notice is what says the supply is low, so the
// member is a constant true.
json::Value opk_low_notice_to_json(const OpkLowNotice& n) {
  return json::Value::object({{"account_id", n.account_id}, {"opk_low", true}});
}

json::Value presence_change_to_json(const PresenceChange& c) {
  return json::Value::object(
      {{"account_id", c.account_id}, {"device_id", c.device_id}, {"online", c.online}});
}

// Describes a single device; the array handed to presence_snapshot_json is made of such elements.
// Being online means that exactly this id is in the set.
json::Value device_list_json(const std::string& device_id, const std::set<std::string>& online) {
  return json::Value::object({{"device_id", device_id}, {"online", online.contains(device_id)}});
}

// Takes the array by value and moves it in, so a caller that is done with it can move it too and
// spare a copy.
json::Value presence_snapshot_json(std::string_view ref_mid, json::Array snapshot) {
  return json::Value::object({{"ref_mid", ref_mid}, {"snapshot", std::move(snapshot)}});
}

// An empty batch becomes an empty array, not null. The order of the entries is kept.
json::Value opk_batch_to_json(const std::vector<OpkEntry>& batch) {
  json::Array out;
  out.reserve(batch.size());
  for (const OpkEntry& e : batch) out.push_back(opk_entry_json(e));
  return json::Value(std::move(out));
}

void write_register_lists(json::Value& payload, const std::vector<OpkEntry>& opk_batch,
                          const std::vector<DeviceEntry>& devices) {
  // Both lists are set even when empty, so a written register payload has all nine members, though
  // the reader accepts one without the lists.
  payload.set("opk_batch", opk_batch_to_json(opk_batch));
  json::Array list;
  list.reserve(devices.size());
  for (const DeviceEntry& d : devices)
    list.push_back(json::Value::object({{"device_id", d.device_id}, {"ek", d.ek}, {"sig", d.sig}}));
  payload.set("devices", std::move(list));
}

json::Value register_payload_to_json(const RegisterPayload& p) {
  json::Value v = json::Value::object({{"account_id", p.account_id},
                                       {"nickname_hash", p.nickname_hash},
                                       {"ik", p.ik},
                                       {"ikdh", p.ikdh},
                                       {"spk_epoch", p.spk_epoch},
                                       {"spk", p.spk},
                                       {"spk_sig", p.spk_sig}});
  write_register_lists(v, p.opk_batch, p.devices);
  return v;
}

// Copies the fields as they are and signs nothing. The ts and nonce must be the ones that went
// into auth_signed_text, or a receiver rebuilding that text from the payload gets different bytes.
json::Value auth_payload_to_json(const AuthPayload& p) {
  return json::Value::object(
      {{"device_id", p.device_id}, {"ts", p.ts}, {"nonce", p.nonce}, {"sig", p.sig}});
}

json::Value keypkg_get_payload(std::string_view account_id) {
  return json::Value::object({{"account_id", account_id}});
}

json::Value keypkg_put_payload(const std::vector<OpkEntry>& batch) {
  return json::Value::object({{"opk_batch", opk_batch_to_json(batch)}});
}

json::Value store_set_payload(bool enabled) {
  return json::Value::object({{"enabled", enabled}});
}

// The ids go out in the given order, with duplicates kept.
json::Value presence_sub_payload(const std::vector<std::string>& account_ids) {
  json::Array ids(account_ids.begin(), account_ids.end());
  return json::Value::object({{"account_ids", std::move(ids)}});
}

// --- readers ---

RegisterField register_payload_field(std::string_view name) {
  // An unknown name yields index 9, which is RegisterField::Other. A new field therefore needs a
  // table entry and an enumerator placed before Other.
  return static_cast<RegisterField>(index_of(kRegisterFieldNames, name));
}

AckField ack_payload_field(std::string_view name) {
  // Works the same way with five names, so an unknown one becomes 5, AckField::Other.
  return static_cast<AckField>(index_of(kAckFieldNames, name));
}

CoreResult<RegisterPayload> register_payload_from_json(const json::Value& v) {
  RegisterPayload p;
  // The adapters write into p by reference, so p must stay alive until read_object returns.
  auto opks = [&p](const json::ValueRef& r) { return read_opk_list(r, p.opk_batch); };
  auto devices = [&p](const json::ValueRef& r) { return read_device_list(r, p.devices); };
  json::Status st = json::ValueRef(v).read_object(
      "struct RegisterPayload", {
                                    json::required("account_id", p.account_id),
                                    json::required("nickname_hash", p.nickname_hash),
                                    json::required("ik", p.ik),
                                    json::required("ikdh", p.ikdh),
                                    json::required("spk_epoch", p.spk_epoch),
                                    json::required("spk", p.spk),
                                    json::required("spk_sig", p.spk_sig),
                                    json::defaulted("opk_batch", opks),
                                    json::defaulted("devices", devices),
                                });
  // The status is unpacked by hand because its JsonError has to be wrapped before this function
  // can return it.
  if (!st) return err(CoreError::serde(std::move(st).error()));
  return p;
}

CoreResult<AuthPayload> auth_payload_from_json(const json::Value& v) {
  AuthPayload p;
  json::Status st = json::ValueRef(v).read_object("struct AuthPayload",
                                                  {
                                                      json::required("device_id", p.device_id),
                                                      json::required("ts", p.ts),
                                                      json::required("nonce", p.nonce),
                                                      json::required("sig", p.sig),
                                                  });
  if (!st) return err(CoreError::serde(std::move(st).error()));
  return p;
}

CoreResult<AckPayload> ack_payload_from_json(const json::Value& v) {
  json::ValueRef r(v);
  // Only an array takes the positional reader. Any other type, scalars and null included, goes to
  // the object reader, which then reports the type mismatch.
  return as_core(r.type() == json::Type::Array ? read_ack_array(r) : read_ack_object(r));
}

CoreResult<AckStatus> ack_status_from_json(const json::Value& v) {
  return as_core(read_ack_status(json::ValueRef(v)));
}

// The accepted names are spelled out here and not taken from kAckStatusNames, so a new status must
// be added in both places.
std::string ack_status_unknown_variant(std::string_view found) {
  return "unknown variant `" + std::string(found) +
         "`, expected one of `delivered`, `stored`, `expired`";
}

// Despite the singular name, it expects an array and reads the whole list.
CoreResult<std::vector<OpkEntry>> opk_entry_from_json(const json::Value& v) {
  return as_core(read_list<OpkEntry>(json::ValueRef(v), read_opk_entry));
}

CoreResult<std::vector<DeviceEntry>> device_entry_from_json(const json::Value& v) {
  return as_core(read_list<DeviceEntry>(json::ValueRef(v), read_device_entry));
}

CoreResult<ErrorCode> error_code_from_json(const json::Value& v) {
  auto i = json::ValueRef(v).variant(kErrorCodeNames);
  if (!i) return err(CoreError::serde(std::move(i).error()));
  // The number is the position within kErrorCodeNames, so the cast holds only while table and
  // enumeration agree.
  return static_cast<ErrorCode>(*i);
}

// --- signed texts ---

std::string device_signed_text(std::string_view device_id, std::string_view ek) {
  // Signer and verifier must produce identical bytes, so even a separator between the two parts
  // would make existing signatures fail.
  std::string out(device_id);
  out += ek;
  return out;
}

// Depends on nothing but its arguments, so equal inputs give equal text: ts 1700 and device "d1"
// give "n-1700-d1".
std::string auth_nonce(std::uint64_t ts, std::string_view device_id) {
  return "n-" + std::to_string(ts) + "-" + std::string(device_id);
}

// With node_fp "fp" and the nonce from the example above the text is "auth:fp:1700:n-1700-d1". The
// device id enters only through the nonce.
std::string auth_signed_text(std::string_view node_fp, std::uint64_t ts, std::string_view nonce) {
  return "auth:" + std::string(node_fp) + ":" + std::to_string(ts) + ":" + std::string(nonce);
}

// The leading word differs from those of the authentication and expiry texts, so a signature over
// one kind does not fit another. The time is written in plain decimal digits and must equal the
// number that is sent along.
std::string deletion_signed_text(std::string_view mid, std::uint64_t deleted_at) {
  return "destroy:" + std::string(mid) + ":" + std::to_string(deleted_at);
}

// Holds no time, so the same mid gives the same text whenever it is built.
std::string expiry_signed_text(std::string_view mid) {
  return "expired:" + std::string(mid);
}

}  // namespace qv
