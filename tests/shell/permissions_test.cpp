/*
 * Checks the decisions on what a page may call. build_permission_grant makes the tables of allowed
 * and denied operations, and decide weighs a caller and a name against them, giving an own
 * command, an allowed operation or a refusal with its reason. Label patterns, which tie a grant to
 * windows, are tested at the end together with a grant whose pattern is bad.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/shell/permissions.hpp"

namespace qv::shell {
namespace {

const PermissionGrant& grant() {
  // Built once and shared by the tests as const; a test that needs other entries works on a copy.
  static PermissionGrant g = build_permission_grant().value();
  return g;
}

Caller page() { return {true, "quorvel-app://localhost/", "main", "main"}; }

TEST(Permissions, GrantHoldsTheModuleDefaultsAndWindowDragging) {
  // One operation can hold several grants, so the 98 names and the 115 grants are counted
  // separately.
  std::size_t grants = 0;
  for (const auto& [name, list] : grant().allowed) grants += list.size();
  EXPECT_EQ(grant().allowed.size(), 98u);
  EXPECT_EQ(grants, 115u);
  EXPECT_TRUE(grant().denied.empty());
  EXPECT_EQ(refused_operations().size(), 74u);
  // A set drops duplicates, so an equal size proves each refused name is listed once. The loop
  // then shows that no name is both allowed and refused.
  std::set<std::string_view> refused(refused_operations().begin(), refused_operations().end());
  EXPECT_EQ(refused.size(), 74u);
  for (const auto& [name, list] : grant().allowed) EXPECT_FALSE(refused.count(name)) << name;
}

TEST(Permissions, DecisionsForThePageOfWindowMain) {
  using K = Decision::Kind;
  Caller other_label = page();
  // Still local, with only the labels changed, so a refusal must come from the label.
  other_label.window_label = other_label.webview_label = "second";
  Caller foreign = {false, "http://127.0.0.1:9/", "main", "main"};
  struct Case {
    const char* what;
    Caller caller;
    std::string_view name;
    K kind;
  } cases[] = {
      {"own command", page(), "send_text", K::OwnCommand},
      {"unknown own command still goes to the dispatcher", page(), "no_such", K::OwnCommand},
      {"own command from another origin", foreign, "identity_status", K::Refused},
      {"listen", page(), "event.listen", K::Allowed},
      {"downloads folder", page(), "path.resolve_directory", K::Allowed},
      {"query of window state", page(), "window.is_maximized", K::Allowed},
      {"start dragging the window", page(), "window.start_dragging", K::Allowed},
      {"change of window state", page(), "window.maximize", K::Refused},
      {"set the title", page(), "window.set_title", K::Refused},
      {"close the window", page(), "window.close", K::Refused},
      {"hide the window", page(), "window.hide", K::Refused},
      {"exit the application", page(), "application.exit", K::Refused},
      {"clear browsing data", page(), "webview.clear_browsing_data", K::Refused},
      {"unknown operation", page(), "fs.read_file", K::Refused},
      {"listen from another origin", foreign, "event.listen", K::Refused},
      {"listen from another window", other_label, "event.listen", K::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decision d = decide(grant(), c.caller, c.name);
    EXPECT_EQ(d.kind, c.kind);
    if (d.kind == K::Refused) {
      // The reason has to name what was asked for, so the page's error can be traced to its call.
      EXPECT_NE(d.refusal.find(c.name), std::string::npos) << d.refusal;
    }
  }
}

TEST(Permissions, DeniedEntriesWinAndBadPatternsDoNotCompile) {
  PermissionGrant g = grant();
  // The very entry that allows the call is added as denied, so both match the same caller and only
  // precedence decides.
  g.denied["event.listen"].push_back(g.allowed["event.listen"].front());
  EXPECT_EQ(decide(g, page(), "event.listen").kind, Decision::Kind::Refused);
  EXPECT_EQ(decide(g, page(), "event.emit").kind, Decision::Kind::Allowed);

  struct Case {
    std::string_view pattern, label;
    // matches is not looked at when compiles is false, as for "[" and the empty pattern. "*" does
    // match an empty label.
    bool compiles, matches;
  } cases[] = {
      {"main", "main", true, true},  {"main", "mainx", true, false}, {"ma*", "main", true, true},
      {"m?in", "main", true, true},  {"*", "", true, true},          {"[", "main", false, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_EQ(p.ok(), c.compiles);
    if (p.ok()) {
      EXPECT_EQ(p->matches(c.label), c.matches);
    }
  }
  // A pattern that doesn't compile fails the whole grant instead of leaving one without it.
  EXPECT_FALSE(build_permission_grant("[").ok());
}

}  // namespace
}  // namespace qv::shell
