// The back end's folders depend one way: each includes only the folders before it in kOrder
// (and itself), so a reader can take them from the bottom up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Bottom to top. app/main.cpp, outside every folder, is the top and may include any of them.
const std::vector<std::string> kOrder = {
    "platform",  "runtime",  "store",    "node",    "state",
    "messaging", "transfer", "commands", "backend", "shell",
};
// Folders that hold no C++ (the page, the icons).
const std::vector<std::string> kNoCode = {"dist", "icons"};

int rank(const std::string& folder) {
  auto it = std::find(kOrder.begin(), kOrder.end(), folder);
  return it == kOrder.end() ? -1 : static_cast<int>(it - kOrder.begin());
}

TEST(Layout, EveryFolderOfTheBackEndHasItsPlace) {
  const fs::path app = fs::path(QUORVEL_SOURCE_DIR) / "app";
  for (const auto& entry : fs::directory_iterator(app)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    if (std::find(kNoCode.begin(), kNoCode.end(), name) != kNoCode.end()) continue;
    EXPECT_NE(rank(name), -1) << "app/" << name << " is not in the order of folders";
  }
}

TEST(Layout, IncludesPointOnlyToFoldersBelow) {
  const fs::path app = fs::path(QUORVEL_SOURCE_DIR) / "app";
  const std::regex include(R"(^\s*#\s*include\s*"app/([A-Za-z0-9_]+)/)");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp"))
      continue;
    const fs::path relative = fs::relative(path, app);
    if (relative.begin() == relative.end() || std::next(relative.begin()) == relative.end())
      continue;  // app/main.cpp
    const std::string folder = relative.begin()->string();
    const int own = rank(folder);
    if (own == -1) continue;  // named by EveryFolderOfTheBackEndHasItsPlace
    ++files;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const int target = rank(m[1].str());
      EXPECT_TRUE(target != -1 && target <= own)
          << "app/" << relative.string() << ":" << number << " includes "
          << line.substr(line.find('"')) << ", which is above " << folder;
    }
  }
  EXPECT_GT(files, 100) << "the sources were not found under " << app;
}

}  // namespace
