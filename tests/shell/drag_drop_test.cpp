/*
 * Checks how a dropped URI list becomes local paths and how a drag position becomes JSON for the
 * page.
 */
#include <gtest/gtest.h>

#include "app/shell/drag_drop.hpp"

namespace qv::shell {
namespace {

TEST(DragDrop, UriListGivesLocalUtf8Paths) {
  struct Case {
    std::string_view list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///tmp/a.txt\r\n", {"/tmp/a.txt"}},
      {"file:///tmp/a%20b.txt\r\nfile://localhost/home/x\r\n", {"/tmp/a b.txt", "/home/x"}},
      {"# comment\r\nfile:///%E4%B8%AD.png", {"/中.png"}},
      {"https://example.invalid/x\r\nfile://otherhost/x\r\n", {}},
      {"file:///bad%FF\r\nfile:///nul%00\r\nfile:///cut%2\r\nfile:///ok\n", {"/ok"}},
      {"", {}},
  };
  // Bad entries are skipped singly: invalid UTF-8, a NUL and a cut-off escape are dropped, yet
  // "/ok" survives.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list));
    EXPECT_EQ(paths_from_uri_list(c.list), c.paths);
  }
}

TEST(DragDrop, PayloadsCarryPathsOnlyWhereTheyBelong) {
  std::vector<std::string> paths = {"/a"};
  json::Value enter = drag_payload(&paths, 1, 2);
  // A null list leaves the paths member out altogether.
  json::Value over = drag_payload(nullptr, 3, 4);
  EXPECT_EQ(enter.to_json(), R"({"paths":["/a"],"position":{"x":1.0,"y":2.0}})");
  EXPECT_EQ(over.find("paths"), nullptr);
}

}  // namespace
}  // namespace qv::shell
