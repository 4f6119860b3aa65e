// A data folder of its own for each test: a fresh temporary folder that APPDATA points at.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/platform/files.hpp"
#include "core/bytes.hpp"

namespace qv::testing {

class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("APPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("APPDATA");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The data folder that the store uses (not created by the fixture).
  std::filesystem::path data_dir() const { return root_ / "quorvel"; }
  std::filesystem::path file(const char* name) const { return data_dir() / name; }

  static Bytes read(const std::filesystem::path& p) {
    auto r = platform::read_file(p);
    return r ? *r : Bytes{};
  }
  static void write(const std::filesystem::path& p, const Bytes& b) {
    ASSERT_TRUE(platform::write_file_synced(p, b).ok());
  }

  std::filesystem::path root_;
};

inline Key32 seed_of(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

}  // namespace qv::testing
