/*
 * Fixes the exact output of the hex, Base64 and Base32 encoders, the strictness and error texts of
 * the Base64 decoder, and the JSON readers for keys and u32 numbers. The key readers build on the
 * decoder, so its messages come up again in their tables. Errors from a plain JSON value carry no
 * position, while those read from located text do, and one test covers that difference.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace qv {
namespace {

TEST(Hex, LowercaseHighNibbleFirst) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
}

TEST(Base64, EncodeAlwaysPads) {
  struct Case {
    std::size_t len;
    std::size_t chars;
    std::string_view tail;
  };
  // The length is four characters for each group of three bytes, rounded up: 32 bytes make 11
  // groups and 44 characters. The last group then holds 2 bytes, hence one padding sign.
  for (const Case& c :
       {Case{32, 44, "="}, Case{64, 88, "=="}, Case{16, 24, "=="}, Case{12, 16, ""}}) {
    SCOPED_TRACE(c.len);
    // Bytes of FB give the symbols 62 and 63, "+" and "/", which are the two that the URL-safe
    // alphabet writes as "-" and "_".
    Bytes b(c.len, 0xFB);
    std::string s = base64_encode(b);
    EXPECT_EQ(s.size(), c.chars);
    EXPECT_TRUE(s.ends_with(c.tail));
    EXPECT_EQ(s.find_first_of("-_"), std::string::npos);
    auto back = base64_decode(s);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(base64_encode(to_bytes("foob")), "Zm9vYg==");
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF}), "+/8=");
}

// The numbers in the messages are the character code and its offset from 0, such as 45 for "-". A
// bad symbol is reported before a bad length: "Zm9v" with a newline has 5 characters but names
// symbol 10. "Zh==" fails because h is 100001 and only its top two bits reach the byte, so the
// lower four have to be zero.
TEST(Base64, DecodeIsStrict) {
  struct Case {
    std::string_view text;
    std::string_view result;  // decoded bytes, or the error text after "!"
  };
  const Case cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"+/8=", "\xFB\xFF"},
      {"Zm9-", "!Invalid symbol 45, offset 3."},
      {"Zm_v", "!Invalid symbol 95, offset 2."},
      {"Zm9v Zm9v", "!Invalid symbol 32, offset 4."},
      {"Zm9v\n", "!Invalid symbol 10, offset 4."},
      {"=m9v", "!Invalid symbol 61, offset 0."},
      {"Z===", "!Invalid symbol 61, offset 1."},
      {"Zg=v", "!Invalid symbol 61, offset 2."},      // a symbol after the padding
      {"Zg==Zm9v", "!Invalid symbol 61, offset 2."},  // padding inside the text
      {"Zg===", "!Invalid symbol 61, offset 2."},     // padding too long
      {"Zm9vY", "!Invalid input length: 5"},
      {"Z", "!Invalid input length: 1"},
      {"Zg", "!Invalid padding"},
      {"Zm8", "!Invalid padding"},
      {"Zg=", "!Invalid padding"},
      {"Zh==", "!Invalid last symbol 104, offset 1."},
      {"Zm9=", "!Invalid last symbol 57, offset 2."},
      {"Zm9vZh==", "!Invalid last symbol 104, offset 5."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text);
    // The "!" prefix decides which way a row is checked, so a row whose decoded text began with
    // "!" would be taken for an error.
    if (c.result.starts_with('!')) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.result.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(to_string(*r), c.result);
    }
  }
}

TEST(Base32, Rfc4648WithoutPadding) {
  struct Case {
    std::string_view in, out;
  };
  // Each symbol carries 5 bits, and the last one is filled up with zero bits. "f" is 01100110,
  // split into 01100 and 11000, which are M and Y.
  for (const Case& c :
       {Case{"", ""}, Case{"f", "MY"}, Case{"fo", "MZXQ"}, Case{"foo", "MZXW6"},
        Case{"foob", "MZXW6YQ"}, Case{"fooba", "MZXW6YTB"}, Case{"foobar", "MZXW6YTBOI"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base32_encode(to_bytes(c.in)), c.out);
  }
  EXPECT_EQ(base32_encode(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "77777777");
}

// Repeats the byte 7, matching the array of sevens that the key test compares with.
std::string b64_of(std::size_t n) {
  return base64_encode(Bytes(n, 7));
}

TEST(KeyReaders, Key32AndSig64) {
  struct Case {
    json::Value in;
    std::string_view error;  // empty: accepted
  };
  // The key without its padding sign fails in the decoder, before any length check. Keys of 31, 32
  // and 33 bytes all encode to 44 characters, so only the decoded size can tell them apart.
  std::string key43 = b64_of(32);
  key43.pop_back();
  std::string key_dash = b64_of(32);
  key_dash[5] = '-';
  const Case cases[] = {
      {b64_of(32), ""},
      {key43, "Invalid padding"},
      {key_dash, "Invalid symbol 45, offset 5."},
      {b64_of(31), "expected 32 bytes"},
      {b64_of(33), "expected 32 bytes"},
      {"", "expected 32 bytes"},
      {nullptr, "invalid type: null, expected a string"},
      {5, "invalid type: integer `5`, expected a string"},
      {json::Value::array(), "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_json());
    auto r = key32_from_json(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      Key32 sevens;
      sevens.fill(7);
      EXPECT_EQ(*r, sevens);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), JsonError::msg(std::string(c.error)));
    }
  }
  EXPECT_TRUE(sig64_from_json(b64_of(64)).ok());
  EXPECT_EQ(sig64_from_json(b64_of(32)).error().message, "expected 64 bytes");

  // Null means no key and succeeds with an empty optional, but an empty string is still a key of
  // the wrong length.
  auto none = opt_key32_from_json(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(opt_key32_from_json(b64_of(32))->has_value());
  EXPECT_EQ(opt_key32_from_json("").error().message, "expected 32 bytes");
}

TEST(KeyReaders, FromTextCarriesPosition) {
  const std::string text = "{\"k\":\n  \"" + b64_of(31) + "\"}";
  auto doc = json::parse_located(text);
  ASSERT_TRUE(doc.ok());
  // This refers to a node inside doc, so doc has to stay alive while the reference is in use.
  const json::Node& k = std::get<json::Node::Members>(doc->root.v)[0].value;
  auto r = deserialize_key32_b64(json::ValueRef(k, doc->text));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "expected 32 bytes at line 2 column 48");
}

TEST(U32Reader, RangeAndKinds) {
  struct Case {
    json::Value in;
    std::string_view error;
    std::uint32_t value;
  };
  // 4294967295 is the largest u32 and one more is refused, not wrapped. A float is refused even
  // when it is whole, as 1.0 is. The value member is read only for accepted rows.
  const Case cases[] = {
      {0, "", 0},
      {4294967295u, "", 4294967295u},
      {std::uint64_t{4294967296}, "invalid value: integer `4294967296`, expected u32", 0},
      {-1, "invalid value: integer `-1`, expected u32", 0},
      {1.0, "invalid type: floating point `1.0`, expected u32", 0},
      {"5", "invalid type: string \"5\", expected u32", 0},
      {true, "invalid type: boolean `true`, expected u32", 0},
      {json::Value::object(), "invalid type: map, expected u32", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_json());
    auto r = u32_from_json(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), JsonError::msg(std::string(c.error)));
    }
  }
}

// The error type is the byte vector itself, so a caller gets the rejected input back unchanged.
TEST(VecToKey32, HandsWrongLengthBack) {
  Bytes b31(31, 9);
  auto r = vec_to_key32(b31);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), b31);
  auto k = vec_to_key32(Bytes(32, 3));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)[31], 3);
}

}  // namespace
}  // namespace qv
