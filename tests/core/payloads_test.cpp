/*
 * Pins the JSON form of the protocol payloads in both directions. Writers turn a struct into a
 * json::Value whose text is compared byte for byte; readers take a parsed Value and give a struct
 * or a Serde error with a fixed message. Where a payload has both, each accepted case is also
 * written and read again, which has to give the same struct. The last tests fix the error code and
 * field names and the strings that get signed.
 */
#include "core/protocol/payloads.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.hpp"

namespace qv {
namespace {

// Turns a case's text into the Value that the readers take. ASSERT_* returns without a value and
// so can't be used in a function that has to return one; a bad text is recorded as a failure
// instead, and a default Value lets the calling test go on.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Members come out sorted by name, whatever order the struct has. How an empty field is written
// depends on the payload: an ack leaves out deleted_at, node_sig and a false opk_low, and a bundle
// leaves out a missing opk and an empty device list, yet a bundle does write `"opk_low":false` and
// a registration writes its empty lists as `[]`. A reply to an unreadable frame has no ref_mid
// member at all.
TEST(Payloads, WritersGiveTheWireForm) {
  KeyPackageReply bare{"ABCD-EFGH", "ik=", "ikdh=", 0, "spk=", "sig=", std::nullopt, 0, true, {}};
  // Starts from the same values, so the optional parts and the stock fields set below are all that
  // differs between the two bundle texts.
  KeyPackageReply full = bare;
  full.opk = OpkEntry{3, "opk="};
  full.opk_left = 25;
  full.opk_low = false;
  full.devices = {"d1", "d2"};
  struct Case {
    const char* name;
    json::Value value;
    std::string text;
  } cases[] = {
      {"ack, plain", ack_payload_to_json({"m1", AckStatus::Delivered, {}, {}, false}),
       R"({"ref_mid":"m1","status":"delivered"})"},
      {"ack, deletion receipt",
       ack_payload_to_json({"m1", AckStatus::Delivered, 17, std::string("sig"), false}),
       R"({"deleted_at":17,"node_sig":"sig","ref_mid":"m1","status":"delivered"})"},
      {"ack, low stock", ack_payload_to_json({"m1", AckStatus::Expired, {}, {}, true}),
       R"({"opk_low":true,"ref_mid":"m1","status":"expired"})"},
      {"err, delivery outcome", error_payload_to_json({"m2", ErrorCode::E_OFFLINE, ""}),
       R"({"code":"E_OFFLINE","msg":"","ref_mid":"m2"})"},
      {"err, unreadable frame", unreadable_frame_error_json(ErrorCode::E_VERSION, "bad frame"),
       R"({"code":"E_VERSION","msg":"bad frame"})"},
      {"hello", hello_reply_to_json({"m3", 1, "fp", 99}),
       R"({"node_fp":"fp","ref_mid":"m3","server_time":99,"version":1})"},
      {"bundle, empty stock", node_bundle_json(bare),
       R"({"account_id":"ABCD-EFGH","ik":"ik=","ikdh":"ikdh=","opk_left":0,"opk_low":true,)"
       R"("spk":"spk=","spk_epoch":0,"spk_sig":"sig="})"},
      {"bundle, with opk and devices", node_bundle_json(full),
       R"({"account_id":"ABCD-EFGH","devices":["d1","d2"],"ik":"ik=","ikdh":"ikdh=",)"
       R"("opk":{"id":3,"key":"opk="},"opk_left":25,"opk_low":false,"spk":"spk=",)"
       R"("spk_epoch":0,"spk_sig":"sig="})"},
      {"register, empty lists",
       register_payload_to_json({"A", "h", "ik", "ikdh", 0, "spk", "sig", {}, {}}),
       R"({"account_id":"A","devices":[],"ik":"ik","ikdh":"ikdh","nickname_hash":"h",)"
       R"("opk_batch":[],"spk":"spk","spk_epoch":0,"spk_sig":"sig"})"},
      {"register, lists",
       register_payload_to_json(
           {"A", "h", "ik", "ikdh", 0, "spk", "sig", {{1, "k1"}}, {{"dev", "ek", "s"}}}),
       R"({"account_id":"A","devices":[{"device_id":"dev","ek":"ek","sig":"s"}],"ik":"ik",)"
       R"("ikdh":"ikdh","nickname_hash":"h","opk_batch":[{"id":1,"key":"k1"}],"spk":"spk",)"
       R"("spk_epoch":0,"spk_sig":"sig"})"},
      {"auth", auth_payload_to_json({"dev", 5, "n-5-dev", "s"}),
       R"({"device_id":"dev","nonce":"n-5-dev","sig":"s","ts":5})"},
      {"opk low notice", opk_low_notice_to_json({"A"}), R"({"account_id":"A","opk_low":true})"},
      {"presence change", presence_change_to_json({"A", "dev", false}),
       R"({"account_id":"A","device_id":"dev","online":false})"},
      {"snapshot element", device_list_json("dev", {"other", "dev"}),
       R"({"device_id":"dev","online":true})"},
      {"empty snapshot", presence_snapshot_json("m4", {}), R"({"ref_mid":"m4","snapshot":[]})"},
      {"presence.sub", presence_sub_payload({"A", "B"}), R"({"account_ids":["A","B"]})"},
      {"store.set", store_set_payload(true), R"({"enabled":true})"},
      {"keypkg.put", keypkg_put_payload({{4294967295u, "k"}}),
       R"({"opk_batch":[{"id":4294967295,"key":"k"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.to_json(), c.text);
  }
}

// An ack can be read from an object or from an array that lists the fields in the order ref_mid,
// status, deleted_at, node_sig, opk_low. The array may stop early once the first two are there:
// `["x","stored"]` reads, `["x"]` is refused with "invalid length 1", and a sixth element is
// refused too.
TEST(Payloads, AckReader) {
  // Expected wherever the optional members are missing or null; both spellings have to give the
  // same struct.
  const AckPayload stored{"x", AckStatus::Stored, {}, {}, false};
  const AckPayload receipt{"x", AckStatus::Delivered, 17, std::string("s"), true};
  struct Case {
    const char* name;
    std::string text;
    // No value means that the text must be refused, and only then is `message` compared.
    std::optional<AckPayload> expected;
    std::string message;
  } cases[] = {
      {"unknown member", R"({"ref_mid":"x","status":"stored","extra":1})", stored, ""},
      {"optional nulls", R"({"ref_mid":"x","status":"stored","deleted_at":null,"node_sig":null})",
       stored, ""},
      {"every member",
       R"({"opk_low":true,"node_sig":"s","deleted_at":17,"status":"delivered",)"
       R"("ref_mid":"x"})",
       receipt, ""},
      {"array form", R"(["x","delivered",17,"s",true])", receipt, ""},
      {"short array form", R"(["x","stored"])", stored, ""},
      {"array with nulls", R"(["x","stored",null,null])", stored, ""},
      {"missing status", R"({"ref_mid":"x"})", std::nullopt, "missing field `status`"},
      {"status in capitals", R"({"ref_mid":"x","status":"STORED"})", std::nullopt,
       "unknown variant `STORED`, expected one of `delivered`, `stored`, `expired`"},
      {"opk_low null", R"({"ref_mid":"x","status":"stored","opk_low":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {"deleted_at negative", R"({"ref_mid":"x","status":"stored","deleted_at":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {"ref_mid a number", R"({"ref_mid":1,"status":"stored"})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"array too short", R"(["x"])", std::nullopt,
       "invalid length 1, expected struct AckPayload with 5 elements"},
      {"array too long", R"(["x","stored",null,null,false,1])", std::nullopt,
       "invalid length 6, expected fewer elements in array"},
      {"array with bad status", R"(["x","gone"])", std::nullopt,
       "unknown variant `gone`, expected one of `delivered`, `stored`, `expired`"},
      {"a string", R"("x")", std::nullopt,
       "invalid type: string \"x\", expected struct AckPayload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ack_payload_from_json(parsed(c.text));
    if (c.expected) {
      ASSERT_TRUE(p) << fmt_core_error(p.error());
      EXPECT_EQ(*p, *c.expected);
      // Writing drops absent members, so this shows that leaving them out loses nothing: what is
      // written reads back as the same struct, whichever form it first came from.
      EXPECT_EQ(*ack_payload_from_json(ack_payload_to_json(*p)), *p);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind, CoreErrorKind::Serde);
      EXPECT_EQ(p.error().json.message, c.message);
      // The reader works on a Value, which holds no text offsets, so there is no line to report.
      EXPECT_FALSE(p.error().json.line);
    }
  }
}

TEST(Payloads, RegisterReader) {
  // Left open on purpose: each case that uses it appends a comma, its remaining members and the
  // closing brace.
  const std::string head =
      R"({"account_id":"A","nickname_hash":"h","ik":"ik","ikdh":"dh","spk":"s","spk_sig":"g")";
  // The lists may be missing but not null, and unknown members are passed over at the top level
  // and inside a device. spk_epoch has to be an integer within u32: 4294967295 reads, 4294967296
  // is an invalid value, and 1.0 is an invalid type although it is whole. Unlike an ack, a
  // registration has no array form, so `[]` is refused by its type.
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: reads
  } cases[] = {
      {"lists missing", head + R"(,"spk_epoch":0})", ""},
      {"lists given, unknown member",
       head + R"(,"spk_epoch":4294967295,"opk_batch":[{"key":"k","id":3}],)"
              R"("devices":[{"device_id":"d","ek":"e","sig":"s","x":0}],"x":null})",
       ""},
      {"no nickname_hash",
       R"({"account_id":"A","ik":"ik","ikdh":"dh","spk_epoch":0,)"
       R"("spk":"s","spk_sig":"g"})",
       "missing field `nickname_hash`"},
      {"spk_epoch too large", head + R"(,"spk_epoch":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"spk_epoch a float", head + R"(,"spk_epoch":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"opk_batch null", head + R"(,"spk_epoch":0,"opk_batch":null})",
       "invalid type: null, expected a sequence"},
      {"opk id negative", head + R"(,"spk_epoch":0,"opk_batch":[{"id":-1,"key":"k"}]})",
       "invalid value: integer `-1`, expected u32"},
      {"device without sig", head + R"(,"spk_epoch":0,"devices":[{"device_id":"d","ek":"e"}]})",
       "missing field `sig`"},
      {"device a string", head + R"(,"spk_epoch":0,"devices":["d"]})",
       "invalid type: string \"d\", expected struct DeviceEntry"},
      {"not an object", "[]", "invalid type: sequence, expected struct RegisterPayload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = register_payload_from_json(parsed(c.text));
    if (c.message.empty()) {
      ASSERT_TRUE(p) << fmt_core_error(p.error());
      EXPECT_EQ(*register_payload_from_json(register_payload_to_json(*p)), *p);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().json.message, c.message);
    }
  }
  // The round trip above would also hold if missing lists were filled with something, so their
  // emptiness is checked here.
  auto lists = register_payload_from_json(parsed(head + R"(,"spk_epoch":0})"));
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->opk_batch.empty());
  EXPECT_TRUE(lists->devices.empty());
}

// Both entry readers take a whole list in spite of their singular names. They return the elements
// in text order, here ids 3 and 0, while the members inside an element may come in any order.
TEST(Payloads, SmallReaders) {
  auto opks = opk_entry_from_json(parsed(R"([{"key":"k","id":3},{"id":0,"key":"z"}])"));
  ASSERT_TRUE(opks);
  EXPECT_EQ(*opks, (std::vector<OpkEntry>{{3, "k"}, {0, "z"}}));
  // A single entry outside a list is refused, not taken as a list of one.
  EXPECT_EQ(opk_entry_from_json(parsed(R"({"id":3})")).error().json.message,
            "invalid type: map, expected a sequence");

  auto devices = device_entry_from_json(parsed(R"([{"sig":"s","ek":"e","device_id":"d"}])"));
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, (std::vector<DeviceEntry>{{"d", "e", "s"}}));

  auto auth = auth_payload_from_json(parsed(R"({"device_id":"d","ts":5,"nonce":"n","sig":"s"})"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, (AuthPayload{"d", 5, "n", "s"}));
  EXPECT_EQ(
      auth_payload_from_json(parsed(R"({"device_id":"d","ts":5,"sig":"s"})")).error().json.message,
      "missing field `nonce`");

  EXPECT_EQ(*ack_status_from_json(json::Value("expired")), AckStatus::Expired);
  // Status names are matched with their case, and the reader's message has to equal the one that
  // the helper builds for the same name.
  EXPECT_EQ(ack_status_from_json(json::Value("Expired")).error().json.message,
            ack_status_unknown_variant("Expired"));
}

// The position of each name is the numeric value of its ErrorCode, from E_AUTH as 0 to E_VERSION
// as 6. A code inserted or moved in the enum shifts the later ones and fails here until the list
// follows the same order.
TEST(Payloads, ErrorCodeNames) {
  const char* names[] = {"E_AUTH",   "E_OFFLINE", "E_STORED", "E_QUOTA",
                         "E_NOUSER", "E_RATE",    "E_VERSION"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_name(code), names[i]);
    EXPECT_EQ(error_code_from_name(names[i]), code);
    EXPECT_EQ(*error_code_from_json(json::Value(names[i])), code);
  }
  // Names must match exactly, in capitals too, and an unknown code is an error, not some fallback
  // value.
  EXPECT_FALSE(error_code_from_name("E_auth"));
  EXPECT_FALSE(error_code_from_json(json::Value("E_GONE")));
}

// Lookup takes the whole name with its case: `device` is a mere prefix of `devices` and maps to
// Other. Other is an ordinary result, not an error, which fits readers that pass over unknown
// members.
TEST(Payloads, FieldNames) {
  EXPECT_EQ(ack_payload_field("node_sig"), AckField::NodeSig);
  EXPECT_EQ(ack_payload_field("Node_sig"), AckField::Other);
  EXPECT_EQ(register_payload_field("devices"), RegisterField::Devices);
  EXPECT_EQ(register_payload_field("device"), RegisterField::Other);
}

// A signature covers exact bytes, so the signing and the checking side have to build these strings
// alike; a changed prefix, separator or order makes existing signatures fail. Numbers are written
// in plain decimal over the full u64 range, from 0 to 18446744073709551615. The nonce is itself
// one of the parts: `n-7-ab12` goes unchanged into `auth:fp:7:n-7-ab12`.
TEST(Payloads, SignedTexts) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {device_signed_text("ab12", "RWs="), "ab12RWs="},
      {auth_nonce(1700000000000u, "ab12"), "n-1700000000000-ab12"},
      {auth_signed_text("fp", 7, "n-7-ab12"), "auth:fp:7:n-7-ab12"},
      {deletion_signed_text("mid-1", 0), "destroy:mid-1:0"},
      {deletion_signed_text("mid-1", 18446744073709551615u), "destroy:mid-1:18446744073709551615"},
      {expiry_signed_text("mid-1"), "expired:mid-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace qv
