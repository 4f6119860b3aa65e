/*
 * Checks how protocol frames are read from and written to JSON text, and how new frames get their
 * ids and times. The parsing tests run tables through parse_frame and compare the result with a
 * whole Frame or with the exact error text, line and column included. The serializer is compared
 * with fixed texts, and then built frames are written and parsed back to join both directions.
 * Several tables share the prefix made by frame_text, so their expected columns depend on its
 * length.
 */
#include "core/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qv {
namespace {

constexpr std::string_view kMid = "0190a3c2-7e11-7abc-8def-0123456789ab";

// Extra members go after the mid, so the argument must be empty or begin with a comma. The fixed
// part takes 65 columns and the first added character stands in column 66: for ,"from":1 the digit
// falls on column 74, as the fault table expects.
std::string frame_text(std::string_view members) {
  return "{\"pv\":1,\"kind\":\"msg\",\"mid\":\"" + std::string(kMid) + "\"" + std::string(members) +
         "}";
}

TEST(FrameKind, NamesInOrder) {
  // The entries follow the enumerator order and one is needed for each kind, because the loop
  // casts its index straight to FrameKind.
  const char* names[] = {"hello",     "auth",        "register", "keypkg.get",   "keypkg.put",
                         "msg",       "ack",         "pull",     "presence.sub", "presence.pub",
                         "store.set", "subkey.auth", "ping",     "pong",         "err"};
  for (std::size_t i = 0; i < kFrameKindCount; ++i) {
    EXPECT_EQ(frame_kind_name(static_cast<FrameKind>(i)), names[i]);
    EXPECT_EQ(frame_kind_from_name(names[i]), static_cast<FrameKind>(i));
  }
  EXPECT_FALSE(frame_kind_from_name("Msg"));
}

TEST(ParseFrame, ReadsMembersAndNullsAsAbsent) {
  struct Case {
    std::string text;
    Frame expected;
  };
  Frame base{1, FrameKind::Msg, std::string(kMid), {}, {}, {}, {}, false};
  auto with = [&](auto&& set) {
    Frame f = base;
    set(f);
    return f;
  };
  // Unknown members are skipped whole, even when an object inside them repeats a key, as extra
  // does with pv. An empty string payload counts as present, while a null one counts as absent.
  const Case cases[] = {
      {frame_text(""), base},
      {frame_text(
           R"(,"from":"d1","to":"acct:ABCD-EFGH","ts":42,"payload":{"b":[1,2.5],"a":null},"store":true)"),
       with([](Frame& f) {
         f.from = "d1";
         f.to = "acct:ABCD-EFGH";
         f.ts = 42;
         // The null under a stays a real value, since null means absent only for the frame's own
         // from, to, ts and payload. The text gives b before a, so equality must not depend on key
         // order.
         f.payload = json::Value::object({{"a", nullptr}, {"b", json::Value::array({1, 2.5})}});
         f.store = true;
       })},
      {frame_text(R"(,"from":null,"to":null,"ts":null,"payload":null,"store":false)"), base},
      {frame_text(R"(,"x":1,"extra":{"pv":2,"pv":3})"), base},
      {"\t\r\n " + frame_text(R"(,"payload":"")") + "\n",
       with([](Frame& f) { f.payload = json::Value(""); })},
      {R"({"store":true,"mid":"m0000000000000000000000000000000","ts":18446744073709551615,"kind":"ping","pv":1})",
       Frame{1, FrameKind::Ping, "m0000000000000000000000000000000", {}, {}, UINT64_MAX, {}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_frame(c.text);
    // An m is no hexadecimal digit, so an expected mid starting with it marks the case that must
    // fail. The others use kMid, which starts with 0.
    if (c.expected.mid.starts_with('m')) {
      // A non-hex mid of the right length is still no UUID.
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(fmt_core_error(f.error()), "invalid format: mid is not a valid UUID");
      continue;
    }
    ASSERT_TRUE(f.ok()) << fmt_core_error(f.error());
    EXPECT_EQ(*f, c.expected);
  }
}

TEST(ParseFrame, FaultsInOrderWithPositions) {
  struct Case {
    std::string text;
    std::string error;  // fmt_core_error
  };
  const std::string s = "serialization failed: ";
  // A wrong type or value is placed at the last character of the value: in {"pv":256 the number
  // covers columns 7 to 9 and is reported at 9. A duplicate is reported at the closing quote of
  // the second key, and a missing field at the closing brace.
  const Case cases[] = {
      {"", s + "EOF while parsing a value at line 1 column 0"},
      {"{\"pv\":1,", s + "EOF while parsing an object at line 1 column 8"},
      {"[1]", s + "invalid type: sequence, expected struct Frame at line 1 column 3"},
      {"\"msg\"", s + "invalid type: string \"msg\", expected struct Frame at line 1 column 5"},
      {R"({"kind":"msg","mid":"x"})", s + "missing field `pv` at line 1 column 24"},
      {R"({"pv":1,"mid":"x"})", s + "missing field `kind` at line 1 column 18"},
      {R"({"pv":1,"kind":"msg"})", s + "missing field `mid` at line 1 column 21"},
      {R"({"pv":1,"pv":1,"kind":"msg","mid":"x"})", s + "duplicate field `pv` at line 1 column 12"},
      {frame_text(R"(,"store":true,"store":true)"),
       s + "duplicate field `store` at line 1 column 86"},
      {frame_text(R"(,"payload":1,"payload":1)"),
       s + "duplicate field `payload` at line 1 column 87"},
      {R"({"pv":1,"kind":"Msg","mid":"x"})",
       s + "unknown variant `Msg`, expected one of `hello`, `auth`, `register`, `keypkg.get`, "
           "`keypkg.put`, `msg`, `ack`, `pull`, `presence.sub`, `presence.pub`, `store.set`, "
           "`subkey.auth`, `ping`, `pong`, `err` at line 1 column 20"},
      {R"({"pv":1,"kind":5,"mid":"x"})",
       s + "invalid type: integer `5`, expected variant identifier at line 1 column 16"},
      {R"({"pv":256,"kind":"msg","mid":"x"})",
       s + "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"pv":-1,"kind":"msg","mid":"x"})",
       s + "invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {R"({"pv":1.0,"kind":"msg","mid":"x"})",
       s + "invalid type: floating point `1.0`, expected u8 at line 1 column 9"},
      {R"({"pv":"1","kind":"msg","mid":"x"})",
       s + "invalid type: string \"1\", expected u8 at line 1 column 9"},
      {R"({"pv":1,"kind":"msg","mid":7})",
       s + "invalid type: integer `7`, expected a string at line 1 column 28"},
      {frame_text(R"(,"from":1)"),
       s + "invalid type: integer `1`, expected a string at line 1 column 74"},
      {frame_text(R"(,"to":[])"),
       s + "invalid type: sequence, expected a string at line 1 column 73"},
      {frame_text(R"(,"ts":-5)"),
       s + "invalid value: integer `-5`, expected u64 at line 1 column 73"},
      {frame_text(R"(,"ts":"5")"),
       s + "invalid type: string \"5\", expected u64 at line 1 column 74"},
      {frame_text(R"(,"store":null)"),
       s + "invalid type: null, expected a boolean at line 1 column 78"},
      {frame_text(R"(,"store":1)"),
       s + "invalid type: integer `1`, expected a boolean at line 1 column 75"},
      // The member error comes first in text order; syntax and trailing text come before both.
      {R"({"pv":"x","kind":9,"mid":"x"})",
       s + "invalid type: string \"x\", expected u8 at line 1 column 9"},
      {R"({"pv":"x"} x)", s + "trailing characters at line 1 column 12"},
      {R"({"pv":"x",)", s + "EOF while parsing an object at line 1 column 10"},
      {frame_text("") + "x", s + "trailing characters at line 1 column 67"},
      // pv is looked at before the mid.
      {R"({"pv":2,"kind":"msg","mid":"nope"})", "unsupported protocol version: 2"},
      {R"({"pv":0,"kind":"msg","mid":""})", "unsupported protocol version: 0"},
      {R"({"pv":1,"kind":"msg","mid":""})", "invalid format: mid is not a valid UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_frame(c.text);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(fmt_core_error(f.error()), c.error);
  }
  EXPECT_EQ(parse_frame(R"({"pv":2,"kind":"msg","mid":"x"})").error(),
            CoreError::unsupported_version(2));
}

TEST(ParseFrame, MidForms) {
  struct Case {
    std::string_view mid;
    bool ok;
  };
  // The UUID may be hyphenated, bare, in braces or behind a lower-case urn:uuid: prefix, with
  // digits in either case, and version 4 is accepted like version 7. Hyphens must sit at the
  // standard places, and a brace needs its partner.
  const Case cases[] = {
      {"0190a3c2-7e11-7abc-8def-0123456789ab", true},
      {"0190A3C2-7E11-7ABC-8DEF-0123456789AB", true},
      {"0190a3c27e117abc8def0123456789ab", true},
      {"{0190a3c2-7e11-7abc-8def-0123456789ab}", true},
      {"urn:uuid:0190a3c2-7e11-7abc-8def-0123456789ab", true},
      {"550e8400-e29b-41d4-a716-446655440000", true},  // version 4
      {"URN:UUID:0190a3c2-7e11-7abc-8def-0123456789ab", false},
      {"0190a3c27-e11-7abc-8def-0123456789ab", false},
      {"0190a3c2-7e11-7abc-8def-0123456789ag", false},
      {"{0190a3c2-7e11-7abc-8def-0123456789ab", false},
      {"(0190a3c2-7e11-7abc-8def-0123456789ab)", false},
      {"0190a3c27e117abc8def0123456789a", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mid);
    auto f = parse_frame(R"({"pv":1,"kind":"ack","mid":")" + std::string(c.mid) + "\"}");
    if (c.ok) {
      ASSERT_TRUE(f.ok()) << fmt_core_error(f.error());
      // The mid is kept as written, so braces, prefix and upper-case digits survive parsing, and
      // two spellings of one UUID stay different strings.
      EXPECT_EQ(f->mid, c.mid);
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error(), CoreError::format("mid is not a valid UUID"));
    }
  }
}

TEST(SerializeFrame, GoldenTexts) {
  struct Case {
    Frame frame;
    std::string_view text;
  };
  const std::string mid(kMid);
  // Absent members and a false store are left out, but an empty string or a null payload that is
  // set gets written. Payload keys come out sorted: set as status, ref_mid, n, f, they are written
  // as f, n, ref_mid, status. A double keeps its decimal point, as in 1.0, and infinity becomes
  // null, since JSON has no number for it.
  const Case cases[] = {
      {Frame{1, FrameKind::Ping, mid, {}, {}, 5, {}, false},
       R"({"pv":1,"kind":"ping","mid":"0190a3c2-7e11-7abc-8def-0123456789ab","ts":5})"},
      {Frame{1, FrameKind::Pong, "m", "", "", {}, {}, false},
       R"({"pv":1,"kind":"pong","mid":"m","from":"","to":""})"},
      {Frame{1, FrameKind::Err, "m", {}, {}, {}, json::Value(), true},
       R"({"pv":1,"kind":"err","mid":"m","payload":null,"store":true})"},
      {Frame{
           1,
           FrameKind::Ack,
           "m",
           {},
           {},
           {},
           json::Value().set("status", "delivered").set("ref_mid", "r").set("n", -2).set("f", 0.5),
           false},
       R"({"pv":1,"kind":"ack","mid":"m","payload":{"f":0.5,"n":-2,"ref_mid":"r","status":"delivered"}})"},
      {Frame{1, FrameKind::Msg, "m", "a\"b\\c/d", "\b\f\n\r\t\x01\x1f\x7f\xC3\xA9", {}, {}, false},
       "{\"pv\":1,\"kind\":\"msg\",\"mid\":\"m\",\"from\":\"a\\\"b\\\\c/"
       "d\",\"to\":\"\\b\\f\\n\\r\\t"
       "\\u0001\\u001f\x7f\xC3\xA9\"}"},
      {Frame{1,
             FrameKind::StoreSet,
             "m",
             {},
             {},
             {},
             json::Value::array({json::Value::object({{"z", 1}, {"a", true}}), 1.0,
                                 std::numeric_limits<double>::infinity()}),
             false},
       R"({"pv":1,"kind":"store.set","mid":"m","payload":[{"a":true,"z":1},1.0,null]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Writing does not check the mid: the cases with m succeed here, though parse_frame would
    // refuse their text.
    auto s = serialize_frame(c.frame);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.text);
  }
}

TEST(Frame, BuiltFramesRoundTrip) {
  // new_frame supplies the valid UUID that reading back needs. The empty route strings must return
  // as present and empty, not as absent.
  const Frame frames[] = {
      new_frame(FrameKind::Ping),
      frame_with_route(new_frame(FrameKind::Pong), "", ""),
      frame_with_payload(
          frame_with_route(new_frame(FrameKind::Msg), std::string(64, 'a'), "acct:ABCD-EFGH"),
          json::Value("ZW52ZWxvcGU=")),
      frame_with_payload(new_frame(FrameKind::Register),
                         json::Value::object({{"k", json::Value::array({1, -1, 0.25, "\u00e9\n"})},
                                              {"e", json::Value::object()}})),
  };
  for (const Frame& f : frames) {
    auto text = serialize_frame(f);
    ASSERT_TRUE(text.ok());
    SCOPED_TRACE(*text);
    auto back = parse_frame(*text);
    ASSERT_TRUE(back.ok()) << fmt_core_error(back.error());
    EXPECT_EQ(*back, f);
  }
  Frame ping = new_frame(FrameKind::Ping);
  EXPECT_EQ(ping.pv, 1);
  EXPECT_TRUE(ping.ts.has_value());
  EXPECT_FALSE(ping.from || ping.to || ping.payload || ping.store);

  // A null payload is written, and reads back as absent.
  Frame null_payload = frame_with_payload(new_frame(FrameKind::Ack), json::Value());
  // This frame cannot join the list above, because it loses its payload on reading and would not
  // equal the original.
  auto text = serialize_frame(null_payload);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"payload\":null"), std::string::npos);
  EXPECT_FALSE(parse_frame(*text)->payload);
}

TEST(NewMid, ShapeAndTime) {
  // The 7 that opens the third group is the UUID version, and the 8, 9, a or b that opens the
  // fourth is the variant.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    std::string m = new_mid();
    ASSERT_TRUE(std::regex_match(m, shape)) << m;
  }
  // The time fills the first 48 bits, so this value gives the twelve digits 0190a3c2-7e11. Fifteen
  // characters also take in the version digit; the rest must differ between two calls for the same
  // millisecond.
  const std::uint64_t t = 0x0190a3c27e11;
  std::string a = new_mid_at(t), b = new_mid_at(t);
  EXPECT_EQ(a.substr(0, 14), "0190a3c2-7e11-");
  EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
  EXPECT_NE(a, b);
  EXPECT_TRUE(new_mid_at(0).starts_with("00000000-0000-7"));
}

TEST(NowMs, TruncatesAndClampsBefore1970) {
  using namespace std::chrono;
  // Times before the epoch become 0 instead of wrapping to a huge unsigned number, even one
  // microsecond before it. Later times drop the fraction: 3 s plus 1999 microseconds is 3001.999
  // ms and gives 3001.
  const system_clock::time_point epoch{};
  EXPECT_EQ(ms_since_epoch(epoch - milliseconds(5)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch - microseconds(1)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch), 0u);
  EXPECT_EQ(ms_since_epoch(epoch + seconds(3) + microseconds(1999)), 3001u);
  EXPECT_GT(now_ms(), 1700000000000u);
}

}  // namespace
}  // namespace qv
