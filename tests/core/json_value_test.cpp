/*
 * Pins how a json::Value is written as text and how its number kinds compare and convert.
 */
#include "core/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::json {
namespace {

TEST(JsonValue, WritesCompactTextWithMembersInByteOrder) {
  Value v = Value::object({{"status", "delivered"}, {"ref_mid", "m"}});
  EXPECT_EQ(v.to_json(), R"({"ref_mid":"m","status":"delivered"})");

  Value nested;
  nested.set("b", Value::array({1, -2, true, nullptr, 1.5})).set("a", Value::object());
  EXPECT_EQ(nested.to_json(), R"({"a":{},"b":[1,-2,true,null,1.5]})");
  EXPECT_EQ(Value(1.0).to_json(), "1.0");
  // JSON has no spelling for NaN or infinity, so both are written as null instead of failing.
  EXPECT_EQ(Value(std::nan("")).to_json(), "null");
  EXPECT_EQ(Value(INFINITY).to_json(), "null");
}

TEST(JsonValue, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Quotes, backslashes and bytes below 0x20 are escaped; `/`, 0x7f and multi-byte UTF-8 pass
  // through unchanged.
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"/ü\x7f", "\"/ü\x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(c.in).to_json(), c.out) << c.out;
}

TEST(JsonValue, KeepsIntegerKindsApart) {
  EXPECT_EQ(Value(5).type(), Type::Uint);
  EXPECT_EQ(Value(-5).type(), Type::Int);
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_EQ(Value(UINT64_MAX).as_u64(), UINT64_MAX);
  // 2^64 - 1 lies above the int64 range, so the conversion yields nothing instead of wrapping to
  // -1.
  EXPECT_FALSE(Value(UINT64_MAX).as_i64());
  EXPECT_EQ(Value(-1).as_i64(), -1);
  EXPECT_FALSE(Value(-1).as_u64());
}

}  // namespace
}  // namespace qv::json
