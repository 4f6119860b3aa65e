/*
 * Checks command dispatch against one table that gives each command's name, its task flag and its
 * argument keys. Most tests loop over that table, build valid arguments with args_without, spoil
 * one thing and compare the error text in full. The three refusal tests over the table then check
 * that the app is untouched. The last test calls invoke_handler directly, with a lock held and a
 * runtime thread blocked, to show that direct commands run off the caller's thread and in call
 * order.
 */
#include "app/backend/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <future>
#include <set>
#include <vector>

#include "tests/app/support/backend_fixture.hpp"

namespace qv {
namespace {

using qv::testing::Backend;
using qv::testing::untouched;

// OptText differs from Text only in that the key may be null or absent; a value of another type is
// refused with the same words.
enum class Kind { Text, OptText, U16, Bool };
struct Key {
  const char* name;
  Kind kind;
};
struct CommandCase {
  const char* name;
  bool task;
  std::vector<Key> keys;  // in the order they are decoded
};

// The order matters: the first test compares this table with command_names() index by index, so a
// new command must take the same position in both.
const std::vector<CommandCase> kTable = {
    {"identity_status", false, {}},
    {"create_identity", false, {{"nickname", Kind::Text}, {"password", Kind::Text}}},
    {"export_and_unlock", false, {{"path", Kind::Text}, {"password", Kind::Text}}},
    {"import_and_unlock", false, {{"path", Kind::Text}, {"password", Kind::Text}}},
    {"unlock_local", false, {{"password", Kind::Text}}},
    {"list_contacts", false, {}},
    {"rename_contact", false, {{"accountId", Kind::Text}, {"nickname", Kind::Text}}},
    {"clear_messages", false, {{"accountId", Kind::Text}}},
    {"delete_contact", false, {{"accountId", Kind::Text}}},
    {"open_chat", false, {{"accountId", Kind::Text}}},
    {"mark_read", false, {{"accountId", Kind::Text}, {"mid", Kind::Text}}},
    {"join_code", false, {}},
    {"open_download_page", false, {{"url", Kind::Text}}},
    {"connect_node", true, {{"url", Kind::Text}, {"expectedFp", Kind::OptText}}},
    {"start_home_node", true, {{"port", Kind::U16}}},
    {"store_enable", true, {{"enabled", Kind::Bool}}},
    {"add_contact", true, {{"accountId", Kind::Text}, {"nickname", Kind::Text}}},
    {"send_text", true, {{"accountId", Kind::Text}, {"text", Kind::Text}}},
    {"send_control",
     true,
     {{"accountId", Kind::Text},
      {"kind", Kind::Text},
      {"refId", Kind::OptText},
      {"text", Kind::OptText}}},
    {"send_file", true, {{"accountId", Kind::Text}, {"path", Kind::Text}}},
    {"lock_identity", false, {}},
};

// A value of the key's type, and one of another type with the reader's text for it.
json::Value good_value(Kind k) {
  // These values only have to decode. The command may still fail on them for its own reasons,
  // which is_argument_error tells apart.
  switch (k) {
    case Kind::Text:
    case Kind::OptText:
      return "X";
    case Kind::U16:
      return 0;
    case Kind::Bool:
      return true;
  }
  return nullptr;
}
// The U16 case passes the string "5", which looks like a number, to pin that text is not
// converted.
std::pair<json::Value, std::string> bad_value(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::OptText:
      return {5, "invalid type: integer `5`, expected a string"};
    case Kind::U16:
      return {"5", "invalid type: string \"5\", expected u16"};
    case Kind::Bool:
      return {"yes", "invalid type: string \"yes\", expected a boolean"};
  }
  return {};
}

// A left_out that matches no key yields the complete set of arguments.
json::Value args_without(const CommandCase& c, const char* left_out) {
  json::Value args = json::Value::object();
  for (const Key& k : c.keys)
    if (std::string_view(k.name) != left_out) args.set(k.name, good_value(k.kind));
  return args;
}

// Looks only at how the error starts: "command " for a missing key, "invalid args" for a wrong
// type. Success, or a failure worded otherwise, gives false.
bool is_argument_error(const Answer& a) {
  return !a.ok() && (a.error().starts_with("command ") || a.error().starts_with("invalid args"));
}

class Dispatcher : public Backend {};

TEST_F(Dispatcher, TheTableIsTheNamesInOrder) {
  std::vector<std::string_view> names(command_names().begin(), command_names().end());
  // Stops on a size mismatch, so names[i] below cannot run past the end.
  ASSERT_EQ(names.size(), kTable.size());
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    SCOPED_TRACE(kTable[i].name);
    EXPECT_EQ(names[i], kTable[i].name);
    EXPECT_EQ(is_task_command(names[i]), kTable[i].task);
  }
}

TEST_F(Dispatcher, NamesMustMatchWholeAndExactly) {
  for (const CommandCase& c : kTable) {
    std::string upper = c.name;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    // For "send_text" these are "Send_text", "send_text " and " send_text", then "send_tex".
    for (std::string wrong : {upper, std::string(c.name) + " ", std::string(" ") + c.name,
                              std::string(c.name).substr(0, std::string(c.name).size() - 1)}) {
      SCOPED_TRACE(wrong);
      bool answered = false;
      Responder r([&](Answer) { answered = true; });
      EXPECT_FALSE(invoke_handler(back_->context(), wrong, args_without(c, ""), std::move(r)));
      Answer a = call(wrong, args_without(c, ""));
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), Headless::unknown_command_text(wrong));
    }
  }
  EXPECT_TRUE(untouched(app()));
}

TEST_F(Dispatcher, AMissingKeyIsNamedAndNothingRuns) {
  for (const CommandCase& c : kTable) {
    for (const Key& k : c.keys) {
      if (k.kind == Kind::OptText) continue;
      SCOPED_TRACE(std::string(c.name) + " without " + k.name);
      Answer a = call(c.name, args_without(c, k.name));
      ASSERT_FALSE(a.ok());
      // For create_identity without its password this is "command create_identity missing required
      // key password".
      EXPECT_EQ(a.error(), std::string("command ") + c.name + " missing required key " + k.name);
    }
  }
  EXPECT_TRUE(untouched(app()));
}

TEST_F(Dispatcher, AValueOfTheWrongTypeIsNamedAndNothingRuns) {
  for (const CommandCase& c : kTable) {
    for (const Key& k : c.keys) {
      SCOPED_TRACE(std::string(c.name) + " with a wrong " + k.name);
      json::Value args = args_without(c, "");
      auto [bad, reader_text] = bad_value(k.kind);
      // Overwrites one key of an otherwise valid set, so the error can only be about that key.
      // Optional keys are included: null is fine for them, a number is not.
      args.set(k.name, bad);
      Answer a = call(c.name, args);
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), std::string("invalid args `") + k.name + "` for command `" + c.name +
                               "`: " + reader_text);
    }
  }
  EXPECT_TRUE(untouched(app()));
}

TEST_F(Dispatcher, NullAndAbsentOptionalsAreAccepted) {
  for (const CommandCase& c : kTable) {
    bool has_optional = false;
    json::Value with_null = args_without(c, "");
    json::Value without = json::Value::object();
    for (const Key& k : c.keys) {
      if (k.kind != Kind::OptText) {
        // For send_control this set ends up with accountId and kind only, while with_null also
        // carries refId and text as null.
        without.set(k.name, good_value(k.kind));
        continue;
      }
      has_optional = true;
      with_null.set(k.name, nullptr);
    }
    if (!has_optional) continue;
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_argument_error(call(c.name, with_null)));
    EXPECT_FALSE(is_argument_error(call(c.name, without)));
  }
}

// Commands that later work builds answer so until then, and change nothing.
TEST_F(Dispatcher, ArgumentsThatAreNoObjectReadAsEmpty) {
  // The array's element is not taken as the password by position; the answer is the one for a
  // missing key.
  Answer a = call("unlock_local", json::Value::array({"pw"}));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "command unlock_local missing required key password");
}

// Holding a lock that a direct command needs keeps it from finishing; the caller still gets
// control back at once, and the calls behind it (even one that needs no such lock) wait
// their turn, while a long task holds a runtime thread.
TEST_F(Dispatcher, DirectCommandsNeverRunOnTheCallersThreadAndKeepTheirOrder) {
  std::mutex m;
  std::vector<std::pair<std::string, Answer>> answers;
  std::vector<std::future<void>> done;
  auto responder_for = [&](std::string tag) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    return Responder([&, tag, p](Answer a) {
      {
        std::lock_guard lock(m);
        answers.emplace_back(tag, std::move(a));
      }
      // Set after the answer is stored, so a ready future means its entry is already in answers.
      p->set_value();
    });
  };
  std::promise<void> release_task;
  auto task_released = release_task.get_future().share();
  // The destructor releases the blocked task even when an ASSERT returns early; otherwise the
  // runtime thread would wait forever. Being declared after release_task, it is destroyed before
  // it.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release_task};
  boost::asio::post(back_->context().io(), [task_released] { task_released.wait(); });

  Context& ctx = back_->context();
  {
    std::lock_guard hold(app().unlocked_identity.mutex);
    ASSERT_TRUE(
        invoke_handler(ctx, "identity_status", json::Value::object(), responder_for("first")));
    ASSERT_TRUE(
        invoke_handler(ctx, "create_identity",
                       json::Value::object({{"nickname", "amy"}, {"password", "password1"}}),
                       responder_for("second")));
    ASSERT_TRUE(
        invoke_handler(ctx, "identity_status", json::Value::object(), responder_for("third")));
    // Checked while the identity lock is still held: the first command cannot have finished, and
    // the other two must be waiting behind it.
    std::lock_guard lock(m);
    EXPECT_TRUE(answers.empty());
  }
  // Once all three futures are ready, no responder writes to answers any more, so it is read below
  // without m.
  for (auto& f : done) f.wait();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].first, "first");
  EXPECT_EQ(*answers[0].second.value().get_bool("creating"), false);
  EXPECT_EQ(answers[1].first, "second");
  EXPECT_TRUE(answers[1].second.ok());
  EXPECT_EQ(answers[2].first, "third");
  // The same command said false before create_identity ran, so true here shows that the third call
  // ran after the second, not merely that it answered later.
  EXPECT_EQ(*answers[2].second.value().get_bool("creating"), true);
}

}  // namespace
}  // namespace qv
