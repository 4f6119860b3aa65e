/*
 * Checks that an AppMessage and its JSON text turn into each other exactly, and that bad text is
 * refused with a set error. The writing tests compare whole strings, so member order and spacing
 * are part of what they fix. The reading tests accept looser spellings than the writer produces.
 * The refusal table pins the kind and wording of each error, and with them which fault wins when a
 * text has two.
 */
#include "core/protocol/app_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The position here has to equal the enumerator's numeric value, because the round-trip test casts
// the index to AppMessageType. "chat.edit" sits at index 5, so ChatEdit has to be 5. A new type
// goes at the same place in both lists.
const char* const kTypeNames[] = {
    "chat.text", "chat.image",   "chat.voice",  "chat.file",   "chat.receipt",
    "chat.edit", "chat.retract", "chat.typing", "sys.profile", "rtc.signal",
};

TEST(AppMessage, NewMessageWritesItsMembersInOrder) {
  AppMessage m = new_app_message(AppMessageType::ChatText, json::Value());
  ASSERT_EQ(m.id.size(), 36u);
  // In the 8-4-4-4-12 UUID layout, index 14 is the first digit of the third group (8 + 1 + 4 + 1 =
  // 14), which holds the version.
  EXPECT_EQ(m.id[14], '7');
  EXPECT_FALSE(m.reply_to);
  auto text = serialize_app_message(m);
  ASSERT_TRUE(text);
  // An unset reply_to is left out, while a null body is still written. The id and ts differ
  // between runs, so the expected text takes them from the message.
  EXPECT_EQ(*text, "{\"v\":1,\"type\":\"chat.text\",\"id\":\"" + m.id +
                       "\",\"ts\":" + std::to_string(m.ts) + ",\"body\":null}");
}

TEST(AppMessage, GoldenText) {
  // Keys go in as b, a and z, y but come out sorted, so equal bodies give equal text whatever the
  // insertion order. The message's own members keep their fixed order.
  json::Value body;
  body.set("b", json::Value::array({1, "x"}));
  body.set("a", json::Value::object({{"z", true}, {"y", -3}}));
  AppMessage m{1, AppMessageType::ChatEdit, "id-1", 1700000000123u, "ref-9", body};
  auto text = serialize_app_message(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"v\":1,\"type\":\"chat.edit\",\"id\":\"id-1\",\"ts\":1700000000123,"
            "\"reply_to\":\"ref-9\",\"body\":{\"a\":{\"y\":-3,\"z\":true},\"b\":[1,\"x\"]}}");
  auto back = parse_app_message(*text);
  ASSERT_TRUE(back) << fmt_core_error(back.error());
  EXPECT_EQ(*back, m);
}

TEST(AppMessage, EveryTypeNameRoundTrips) {
  for (std::size_t i = 0; i < std::size(kTypeNames); ++i) {
    SCOPED_TRACE(kTypeNames[i]);
    std::string text = std::string("{\"v\":1,\"type\":\"") + kTypeNames[i] +
                       "\",\"id\":\"m\",\"ts\":1,\"body\":null}";
    auto m = parse_app_message(text);
    ASSERT_TRUE(m) << fmt_core_error(m.error());
    EXPECT_EQ(m->type, static_cast<AppMessageType>(i));
    EXPECT_EQ(app_message_type_name(m->type), kTypeNames[i]);
    EXPECT_EQ(*serialize_app_message(*m), text);
  }
}

// A missing body reads as null and a null reply_to as unset, so the first two rows give the same
// message.
TEST(AppMessage, ReadsLooseSpellings) {
  const AppMessage plain{1, AppMessageType::ChatTyping, "m", 5, std::nullopt, json::Value()};
  AppMessage with_body = plain;
  with_body.body = json::Value::array({1.5, "s", json::Value::object({{"k", nullptr}})});
  struct Case {
    const char* name;
    std::string text;
    AppMessage expected;
  } cases[] = {
      {"no body", "{\"v\":1,\"type\":\"chat.typing\",\"id\":\"m\",\"ts\":5}", plain},
      {"reply_to null",
       "{\"v\":1,\"type\":\"chat.typing\",\"id\":\"m\",\"ts\":5,\"reply_to\":null,\"body\":null}",
       plain},
      {"reordered, unknown member, white space",
       " {\"body\":[1.5,\"s\",{\"k\":null}], \"x\":{\"y\":1},\"ts\":5,\"id\":\"m\","
       "\"type\":\"chat.typing\",\"v\":1}\n",
       with_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_app_message(c.text);
    ASSERT_TRUE(m) << fmt_core_error(m.error());
    EXPECT_EQ(*m, c.expected);
  }
}

// Version 2 fits a u8 and gets its own error kind, while 256 does not fit and already fails as a
// JSON value.
TEST(AppMessage, Refusals) {
  // Starts with a comma and closes the object, so a row supplies the opening brace and at least
  // one member. It brings its own ts, which makes the "ts twice" row a duplicate.
  const std::string tail = ",\"id\":\"m\",\"ts\":5,\"body\":null}";
  struct Case {
    const char* name;
    std::string text;
    CoreErrorKind kind;
    std::string message;  // the JSON message, or the display text of other kinds
  } cases[] = {
      {"version 2", "{\"v\":2,\"type\":\"chat.text\"" + tail, CoreErrorKind::UnsupportedVersion,
       "unsupported protocol version: 2"},
      {"version 256", "{\"v\":256,\"type\":\"chat.text\"" + tail, CoreErrorKind::Serde,
       "invalid value: integer `256`, expected u8"},
      // A malformed message of another version reports the JSON fault.
      {"version 2 and no type", "{\"v\":2" + tail, CoreErrorKind::Serde, "missing field `type`"},
      {"version 2 and trailing", "{\"v\":2,\"type\":\"chat.text\"" + tail + "x",
       CoreErrorKind::Serde, "trailing characters"},
      {"unknown type", "{\"v\":1,\"type\":\"chat.sticker\"" + tail, CoreErrorKind::Serde,
       "unknown variant `chat.sticker`, expected one of `chat.text`, `chat.image`, "
       "`chat.voice`, `chat.file`, `chat.receipt`, `chat.edit`, `chat.retract`, "
       "`chat.typing`, `sys.profile`, `rtc.signal`"},
      {"type in capitals", "{\"v\":1,\"type\":\"Chat.Text\"" + tail, CoreErrorKind::Serde,
       "unknown variant `Chat.Text`, expected one of `chat.text`, `chat.image`, "
       "`chat.voice`, `chat.file`, `chat.receipt`, `chat.edit`, `chat.retract`, "
       "`chat.typing`, `sys.profile`, `rtc.signal`"},
      {"missing id", "{\"v\":1,\"type\":\"chat.text\",\"ts\":5}", CoreErrorKind::Serde,
       "missing field `id`"},
      {"ts twice", "{\"v\":1,\"type\":\"chat.text\",\"ts\":1" + tail, CoreErrorKind::Serde,
       "duplicate field `ts`"},
      {"negative ts", "{\"v\":1,\"type\":\"chat.text\",\"id\":\"m\",\"ts\":-5}",
       CoreErrorKind::Serde, "invalid value: integer `-5`, expected u64"},
      {"reply_to a number", "{\"v\":1,\"type\":\"chat.text\",\"reply_to\":3" + tail,
       CoreErrorKind::Serde, "invalid type: integer `3`, expected a string"},
      {"an array", "[1]", CoreErrorKind::Serde,
       "invalid type: sequence, expected struct AppMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_app_message(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind);
    // Serde rows compare the bare JSON message, so the table needs no line or column.
    EXPECT_EQ(c.kind == CoreErrorKind::Serde ? m.error().json.message : fmt_core_error(m.error()),
              c.message);
  }
}

}  // namespace
}  // namespace qv
