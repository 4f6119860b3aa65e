/*
 * Pins the JSON text of session envelopes and the rules for reading it back. Fixed envelopes and
 * their canonical texts are built once at the top, and most cases are made by replacing one piece
 * of those texts. The tests then cover writing, looser spellings on reading, refusals with their
 * messages and places, and finally the payload form, which wraps the same text in Base64 inside a
 * JSON string.
 */
#include "core/session/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.hpp"

namespace qv {
namespace {

// Base64 of 32 equal bytes, 0x11 to 0x44, matching filled() below. For 0x11 the bits group as
// 000100 010001, or 4 and 17, which gives E and R. They stand above the text constants because
// those are built from them during start-up, in order of definition.
const std::string K11 = "ERERERERERERERERERERERERERERERERERERERERERE=";
const std::string K22 = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
const std::string K33 = "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=";
const std::string K44 = "REREREREREREREREREREREREREREREREREREREREREQ=";

Key32 filled(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// The optional argument separates an absent opk_id from one that is 0, and the two have different
// texts.
SessionEnvelope initial_envelope(std::optional<std::uint32_t> opk_id) {
  return InitialEnvelope{{filled(0x11), filled(0x22), filled(0x33), 7, opk_id},
                         {filled(0x44), 2, 5},
                         to_bytes("sealed")};
}

SessionEnvelope regular_envelope() {
  // Uses the largest u32 for n, so the round trips also cover the upper limit.
  return RegularEnvelope{{filled(0x44), 0, 4294967295u}, to_bytes("sealed")};
}

// Shows the canonical form: fixed member order, no white space, the tag first and the ciphertext
// last. "c2VhbGVk" is "sealed" in Base64.
const std::string kInitialText = "{\"t\":\"initial\",\"x3dh\":{\"ik\":\"" + K11 + "\",\"ikdh\":\"" +
                                 K22 + "\",\"ek\":\"" + K33 +
                                 "\",\"spk_epoch\":7,\"opk_id\":9},\"rt\":{\"dh\":\"" + K44 +
                                 "\",\"pn\":2,\"n\":5},\"ct\":\"c2VhbGVk\"}";
const std::string kRegularText = "{\"t\":\"regular\",\"rt\":{\"dh\":\"" + K44 +
                                 "\",\"pn\":0,\"n\":4294967295},\"ct\":\"c2VhbGVk\"}";

// Changes the first match only. A pattern that is not found fails the test, since the case would
// otherwise run on the unchanged text and prove nothing.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Each row is checked in both directions. An opk_id of 0 must be written, an absent one leaves no
// member behind, and an empty ciphertext still has its ct member.
TEST(Envelope, CanonicalTexts) {
  struct Case {
    const char* name;
    SessionEnvelope envelope;
    std::string text;
  } cases[] = {
      {"initial with opk", initial_envelope(9), kInitialText},
      {"initial without opk", initial_envelope(std::nullopt),
       replace(kInitialText, ",\"opk_id\":9", "")},
      {"opk 0 is present", initial_envelope(0),
       replace(kInitialText, "\"opk_id\":9", "\"opk_id\":0")},
      {"regular", regular_envelope(), kRegularText},
      {"empty ct", RegularEnvelope{{filled(0x44), 0, 4294967295u}, {}},
       replace(kRegularText, "c2VhbGVk", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_session_envelope(c.envelope), c.text);
    auto back = deserialize_session_envelope(c.text);
    ASSERT_TRUE(back) << fmt_core_error(back.error());
    EXPECT_EQ(*back, c.envelope);
  }
}

TEST(Envelope, ReadsNonCanonicalSpellings) {
  // Member order inside rt is turned round as well, since the nested headers have to be as
  // tolerant as the envelope.
  const std::string rt = "\"rt\":{\"n\":5,\"pn\":2,\"dh\":\"" + K44 + "\"}";
  struct Case {
    const char* name;
    std::string text;
    SessionEnvelope expected;
  } cases[] = {
      {"reverse order, tag last",
       "{\"ct\":\"c2VhbGVk\"," + rt + ",\"x3dh\":{\"opk_id\":9,\"spk_epoch\":7,\"ek\":\"" + K33 +
           "\",\"ikdh\":\"" + K22 + "\",\"ik\":\"" + K11 + "\"},\"t\":\"initial\"}",
       initial_envelope(9)},
      {"opk_id null", replace(kInitialText, "\"opk_id\":9", "\"opk_id\":null"),
       initial_envelope(std::nullopt)},
      {"unknown header member",
       replace(kInitialText, "\"spk_epoch\":7", "\"spk_epoch\":7,\"zz\":[1,{}]"),
       initial_envelope(9)},
      {"regular with x3dh", replace(kRegularText, "\"rt\"", "\"x3dh\":{\"ik\":1},\"rt\""),
       regular_envelope()},
      {"regular with unknown member", replace(kRegularText, "{\"t\"", "{\"v\":2,\"t\""),
       regular_envelope()},
      {"surrounding white space", " \t\r\n" + kRegularText + "\n", regular_envelope()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = deserialize_session_envelope(c.text);
    ASSERT_TRUE(e) << fmt_core_error(e.error());
    EXPECT_EQ(*e, c.expected);
    // A loose spelling must not survive reading: writing the result again gives the canonical
    // text.
    EXPECT_EQ(serialize_session_envelope(*e), serialize_session_envelope(c.expected));
  }
}

TEST(Envelope, Refusals) {
  // Both wrong keys are well-formed Base64 of 44 characters, like a correct one, so they get past
  // the decoder and fail on the decoded size.
  const std::string key31 = "EREREREREREREREREREREREREREREREREREREREREQ==";
  const std::string key33 = "ERERERERERERERERERERERERERERERERERERERERERER";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: the JSON reader's own syntax text
  } cases[] = {
      {"empty text", "", ""},
      {"cut off", kRegularText.substr(0, 30), ""},
      {"a number", "5",
       "invalid type: integer `5`, expected internally tagged enum SessionEnvelope"},
      {"null", "null", "invalid type: null, expected internally tagged enum SessionEnvelope"},
      {"no tag", "{\"rt\":{},\"ct\":\"\"}", "missing field `t`"},
      {"tag twice", replace(kRegularText, "\"ct\"", "\"t\":\"regular\",\"ct\""),
       "duplicate field `t`"},
      {"tag in capitals", replace(kInitialText, "\"initial\"", "\"Initial\""),
       "unknown variant `Initial`, expected `initial` or `regular`"},
      {"missing ct", replace(kRegularText, ",\"ct\":\"c2VhbGVk\"", ""), "missing field `ct`"},
      {"missing spk_epoch", replace(kInitialText, ",\"spk_epoch\":7", ""),
       "missing field `spk_epoch`"},
      {"rt twice", replace(kRegularText, "\"ct\"", "\"rt\":{},\"ct\""), "duplicate field `rt`"},
      {"x3dh a string", replace(kInitialText, "\"x3dh\":{", "\"x3dh\":\"x\",\"y\":{"),
       "invalid type: string \"x\", expected struct InitialHeader"},
      {"rt null", "{\"t\":\"regular\",\"rt\":null,\"ct\":\"\"}",
       "invalid type: null, expected struct RatchetHeader"},
      {"key of 31 bytes", replace(kInitialText, K33, key31), "expected 32 bytes"},
      {"key of 33 bytes", replace(kInitialText, K33, key33), "expected 32 bytes"},
      {"key without padding", replace(kInitialText, K33, K33.substr(0, 43)), "Invalid padding"},
      {"key as number", replace(kRegularText, "\"" + K44 + "\"", "12"),
       "invalid type: integer `12`, expected a string"},
      {"ct not base64", replace(kRegularText, "c2VhbGVk", "c2Vh-GVk"),
       "Invalid symbol 45, offset 4."},
      {"spk_epoch too large", replace(kInitialText, "\"spk_epoch\":7", "\"spk_epoch\":4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"pn negative", replace(kInitialText, "\"pn\":2", "\"pn\":-1"),
       "invalid value: integer `-1`, expected u32"},
      {"n a float", replace(kInitialText, "\"n\":5", "\"n\":1.0"),
       "invalid type: floating point `1.0`, expected u32"},
      {"n as text", replace(kInitialText, "\"n\":5", "\"n\":\"5\""),
       "invalid type: string \"5\", expected u32"},
      {"trailing characters", kRegularText + "x", "trailing characters"},
      // Members are judged before what follows the value.
      {"missing member before trailing", replace(kRegularText, ",\"ct\":\"c2VhbGVk\"", "") + "x",
       "missing field `ct`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = deserialize_session_envelope(c.text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, CoreErrorKind::Serde);
    // For plain syntax errors only the kind is compared, so those rows do not depend on the
    // reader's wording.
    if (!c.message.empty()) {
      EXPECT_EQ(e.error().json.message, c.message);
    }
  }
}

TEST(Envelope, ErrorsCarryTheirPlaceInTheText) {
  auto e = deserialize_session_envelope("{\"t\":\"regular\",\n\"rt\":5,\"ct\":\"\"}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().json.line, 2u);
}

TEST(EnvelopePayload, RoundTrip) {
  for (const SessionEnvelope& env : {initial_envelope(9), regular_envelope()}) {
    json::Value payload = envelope_to_msg_payload(env);
    // Has to hold before the string is dereferenced below. The layers are then undone one by one,
    // to show that the payload is exactly the serialized text in Base64.
    ASSERT_TRUE(payload.is_string());
    auto inner = base64_decode(*payload.as_string());
    ASSERT_TRUE(inner);
    EXPECT_EQ(to_string(*inner), serialize_session_envelope(env));
    auto back = envelope_from_msg_payload(payload);
    ASSERT_TRUE(back) << fmt_core_error(back.error());
    EXPECT_EQ(*back, env);
  }
}

TEST(EnvelopePayload, UnreadablePayloadsAreRefused) {
  // The string is copied out here because the payload it belongs to is a temporary that ends with
  // this statement.
  std::string b64 = *envelope_to_msg_payload(regular_envelope()).as_string();
  // In UTF-8, C3 opens a two-byte sequence and needs a byte from 80 to BF after it; 28 is not one.
  const Bytes bad_utf8 = {'{', '"', 't', '"', ':', '"', 0xC3, 0x28, '"', '}'};
  struct Case {
    const char* name;
    std::optional<json::Value> payload;
  } cases[] = {
      {"absent", std::nullopt},
      {"null", json::Value()},
      {"number", json::Value(5)},
      {"object", json::Value::object({{"t", "regular"}})},
      {"line break in base64", json::Value(b64.substr(0, 8) + "\n" + b64.substr(8))},
      {"padding cut", json::Value(b64.substr(0, b64.size() - 1))},
      {"not UTF-8", json::Value(base64_encode(bad_utf8))},
      {"not an envelope", json::Value(base64_encode(to_bytes("{\"t\":\"x\"}")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the refusal itself is checked, not its kind or wording. An absent payload has to come
    // back as an error in the same way as a malformed one.
    EXPECT_FALSE(envelope_from_msg_payload(c.payload));
  }
}

}  // namespace
}  // namespace qv
