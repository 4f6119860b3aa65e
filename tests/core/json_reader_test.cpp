/*
 * Takes JSON text through parsing into typed structs and pins the exact results and error
 * messages. Plain parsing gives a Value, or an error with line and column; located parsing gives a
 * Node tree that also keeps text order, repeated members and end offsets. A ValueRef can stand on
 * either result, and read_rec reads the same struct through it from both, so the two routes can be
 * compared. Errors found over the Node tree have a position, while those found over a Value have
 * none.
 */
#include "core/json/reader.hpp"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

// The spelling of a number picks its kind: plain digits give Uint, or Int when negative, while a
// fraction or exponent gives Double even for a whole value such as `1e2`. `-0` comes back as the
// integer 0. Integers end at 18446744073709551615; one more falls back to Double instead of
// failing, and `1e-400`, too small for a double, becomes 0.0.
TEST(JsonParse, ValuesAndNumberKinds) {
  struct Case {
    std::string_view text;
    Value expected;
  };
  // The escaped pair in the string case is joined into one code point: 0xD83D gives 0x3D * 0x400 =
  // 0xF400, 0xDE00 gives 0x200, and with 0x10000 added that is 0x1F600, four bytes in UTF-8.
  const Case cases[] = {
      {"1", Value(1)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"-1", Value(-1)},
      {"-0", Value(0)},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"0.1", Value(0.1)},
      {"0e51", Value(0.0)},
      {"0.0e100", Value(0.0)},
      {"1e-400", Value(0.0)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"\"\xF4\x8F\xBF\xBF\xE2\x82\xAC\"", Value("\xF4\x8F\xBF\xBF\xE2\x82\xAC")},
      {" \t\r\n\"a\\u00e9\\ud83d\\ude00\\/\" \n", Value("a\xC3\xA9\xF0\x9F\x98\x80/")},
      {"\"\\u0000\"", Value(std::string(1, '\0'))},
      {"[true,false,null,[],{}]",
       Value::array({true, false, nullptr, Value::array(), Value::object()})},
      // Of two same-named members the last is kept.
      {R"({"b":1,"a":{"x":[1]},"b":2,"a":3})", Value::object({{"a", 3}, {"b", 2}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(*v, c.expected);
    // Checks the kind on its own, so that the result does not rest on how == treats Int, Uint and
    // Double.
    EXPECT_EQ(v->type(), c.expected.type());
  }
}

// Columns start at 1, so column 0 means that nothing was read on the line. Bad syntax is reported
// at the offending byte: in `[1 2]` that is the `2` at column 4. A number out of range is reported
// at its last digit, column 6 in `[9e308]`. Malformed UTF-8 is reported at the first byte of the
// broken sequence, even when the text ends inside it, where the EOF message might be expected.
TEST(JsonParse, SyntaxErrorsWithPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The case with a zero byte passes its length of 5, because a string_view made from the bare
  // literal would end at that byte.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {std::string_view("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 8"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF0\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xF5\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82", "invalid unicode code point at line 1 column 2"},
      {"[1,\xC3\xA9]", "expected value at line 1 column 4"},
      {"[1] \xFF", "trailing characters at line 1 column 5"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"[9e308]", "number out of range at line 1 column 6"},
      {"NaN", "expected value at line 1 column 1"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(JsonParse, NestingIsBounded) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).ok());
  // These brackets are also left unclosed, so getting the depth message and not an EOF one shows
  // that parsing stops at the limit instead of running on to the end.
  std::string deep(100000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // The first kMaxDepth brackets are accepted, as in the closed text above; the next one is
  // refused at its own column.
  EXPECT_EQ(r.error().column, kMaxDepth + 1);
}

// An end offset is the index just past a value or key, counted from the start of the text. `1.0`
// fills bytes 5 to 7, so its end is 8; the second key fills 10 to 12, so key_end is 13.
TEST(LocatedTree, KeepsTextOrderDuplicatesAndOffsets) {
  const std::string_view text = "{\"b\":1.0,\n\"a\":[2],\"b\":-3}";
  auto doc = parse_located(text);
  ASSERT_TRUE(doc.ok());
  const auto& m = std::get<Node::Members>(doc->root.v);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[0].value.type(), Type::Double);
  EXPECT_EQ(m[0].value.end, 8u);
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[1].key_end, 13u);
  EXPECT_EQ(m[1].value.end, 17u);
  EXPECT_EQ(m[2].value.type(), Type::Int);
  EXPECT_EQ(doc->root.end, text.size());
  // Offset 17 lies 7 bytes into the second line, which starts at offset 10, so the position names
  // the last byte of `[2]`, not the comma after it.
  Position p = position_of(text, m[1].value.end);
  EXPECT_EQ(p.line, 2u);
  EXPECT_EQ(p.column, 7u);
  // Turning the tree into a Value drops what only the tree keeps: the first `b` gives way to the
  // last one, -3.
  EXPECT_EQ(to_value(doc->root), Value::object({{"a", Value::array({2})}, {"b", -3}}));

  // Ends of strings with escaped quotes and backslashes, and of numbers.
  const std::string_view esc = R"({"a\"b":"c\\","d":"\\\"","e":-12.5e3})";
  auto esc_doc = parse_located(esc);
  ASSERT_TRUE(esc_doc.ok());
  const auto& em = std::get<Node::Members>(esc_doc->root.v);
  EXPECT_EQ(em[0].key, "a\"b");
  // Offsets count the raw text with its backslashes, not the decoded key: `"a\"b"` decodes to 4
  // characters with its quotes but ends at 7, as the backslash takes a byte too.
  EXPECT_EQ(em[0].key_end, 7u);
  EXPECT_EQ(em[0].value.end, 13u);
  EXPECT_EQ(em[1].value.end, 24u);
  EXPECT_EQ(std::get<std::string>(em[1].value.v), "\\\"");
  EXPECT_EQ(em[2].value.end, 36u);

  // read_document leaves what follows the value to the caller.
  auto prefix = read_document(" [1] x");
  ASSERT_TRUE(prefix.ok());
  // Reading stops right after `]`, at offset 4. expect_end then passes over the space and reports
  // the `x` at offset 5, which is column 6.
  EXPECT_EQ(prefix->end, 4u);
  EXPECT_EQ(expect_end(" [1] x", prefix->end).error().text(),
            "trailing characters at line 1 column 6");
}

struct Rec {
  std::string name;
  std::uint32_t n = 0;
  // Empty both when the member is missing and when it is null.
  std::optional<std::uint64_t> ts;
  bool flag = false;
  std::vector<std::string> tags;
  // Index into kKinds, not the name itself.
  std::size_t kind = 0;
};

// The order is part of the result: variant() returns the index of the matching name, so `initial`
// reads as 0, and the error message lists the names in this order.
constexpr std::string_view kKinds[] = {"initial", "regular"};

// Each entry ties a member name to a field of `r` or to a callback that fills one, and the first
// failure leaves through TRY_VOID, so a half-filled Rec is not returned. Members may come in any
// order and unknown ones are passed over. `defaulted` lets a member be missing but refuses null,
// whereas `optional` takes both.
Result<Rec, JsonError> read_rec(const ValueRef& v) {
  Rec r;
  TRY_VOID(v.read_object("struct Rec", {
                                           required("name", r.name),
                                           required("n", r.n),
                                           optional("ts", r.ts),
                                           defaulted("flag", r.flag),
                                           defaulted("tags",
                                                     [&](const ValueRef& t) {
                                                       return t.read_array(
                                                           "a sequence",
                                                           [&](const ValueRef& i) -> Status {
                                                             // A failing element returns from this callback at
                                                             // once, and its error travels out through read_array
                                                             // and read_object.
                                                             r.tags.push_back(TRY(i.string()));
                                                             return {};
                                                           });
                                                     }),
                                           required("kind",
                                                    [&](const ValueRef& k) -> Status {
                                                      r.kind = TRY(k.variant(kKinds));
                                                      return {};
                                                    }),
                                       }));
  return r;
}

TEST(ObjectReader, OverTextAndOverValue) {
  struct Case {
    std::string_view text;
    std::string_view error;        // over text, with position; empty: accepted
    std::string_view value_error;  // over the parsed Value (no position); empty: same message
  };
  // A wrong value is reported at its last byte, a duplicate at the end of its second key, and a
  // missing field at the closing brace. In the case with two wrong members the routes differ: the
  // text has `name` first, but a Value goes by sorted keys, where `n` comes before `name`.
  const Case cases[] = {
      {R"({"name":"a","n":1,"kind":"regular","zzz":[{"x":1}]})", "", ""},
      {R"({"kind":"initial","ts":null,"n":0,"name":"","tags":[]})", "", ""},
      {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3", ""},
      {R"([1])", "invalid type: sequence, expected struct Rec at line 1 column 3", ""},
      {R"({"name":"a","kind":"regular"})", "missing field `n` at line 1 column 29", ""},
      {R"({"n":1,"name":"a","n":2,"kind":"initial"})", "duplicate field `n` at line 1 column 21",
       "-"},
      {R"({"name":"a","n":-1,"kind":"initial"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 18", ""},
      {R"({"name":"a","n":1.0,"kind":"initial"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 19", ""},
      {R"({"name":5,"n":"x"})", "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: string \"x\", expected u32"},
      {R"({"name":"a","n":1,"kind":"Initial"})",
       "unknown variant `Initial`, expected `initial` or `regular` at line 1 column 34", ""},
      {R"({"name":"a","n":1,"kind":null})",
       "invalid type: null, expected variant identifier at line 1 column 29", ""},
      {R"({"name":"a","n":1,"kind":"regular","flag":null})",
       "invalid type: null, expected a boolean at line 1 column 46", ""},
      {R"({"name":"a","n":1,"kind":"regular","tags":["x",{}]})",
       "invalid type: map, expected a string at line 1 column 49", ""},
      {R"({"name":"a","n":1,"kind":"regular","tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 44", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_located(c.text);
    ASSERT_TRUE(doc.ok());
    auto from_text = read_rec(ValueRef(*doc));
    Value plain = *parse(c.text);
    auto from_value = read_rec(ValueRef(plain));
    if (c.error.empty()) {
      ASSERT_TRUE(from_text.ok()) << from_text.error().text();
      ASSERT_TRUE(from_value.ok()) << from_value.error().text();
      continue;
    }
    ASSERT_FALSE(from_text.ok());
    EXPECT_EQ(from_text.error().text(), c.error);
    if (c.value_error == "-") continue;  // the Value kept only the last duplicate
    ASSERT_FALSE(from_value.ok());
    std::string expected(c.value_error.empty() ? c.error.substr(0, c.error.find(" at line "))
                                               : c.value_error);
    EXPECT_EQ(from_value.error(), JsonError::msg(expected));
  }
}

TEST(ObjectReader, ReadsMembersIntoFields) {
  auto doc =
      parse_located(R"({"tags":["p","q"],"ts":7,"flag":true,"n":4,"name":"z","kind":"initial"})");
  ASSERT_TRUE(doc.ok());
  auto r = read_rec(ValueRef(*doc));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "z");
  EXPECT_EQ(r->n, 4u);
  EXPECT_EQ(r->ts, 7u);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(r->kind, 0u);
}

TEST(ValueRef, DescribesFoundValues) {
  struct Case {
    Value v;
    std::string_view text;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {5, "integer `5`"},
      {-1, "integer `-1`"},
      {1.0, "floating point `1.0`"},
      {2.5, "floating point `2.5`"},
      {"a\"b\n", R"(string "a\"b\n")"},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  // These descriptions are the first half of the "invalid type" messages. Strings are quoted and
  // escaped again, whole doubles keep their `.0` so they can't be taken for integers, and
  // containers are named without their contents.
  for (const Case& c : cases) EXPECT_EQ(ValueRef(c.v).unexpected(), c.text);
  // An integer outside the range is an "invalid value", not an "invalid type"; 255 below is the
  // largest that u8() takes.
  EXPECT_EQ(ValueRef(Value(256)).u8().error().message, "invalid value: integer `256`, expected u8");
  EXPECT_EQ(*ValueRef(Value(255)).u8(), 255);
}

}  // namespace
}  // namespace qv::json
