// A back end with no window over a fresh temporary data folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/backend/headless.hpp"

namespace qv::testing {

// A fresh temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/qv-backend-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    Settings s;
    s.ice_loopback = true;
    back_ = std::make_unique<Headless>(data_dir(), s);
  }
  void TearDown() override { back_.reset(); }

  // The back end's data folder (not created beforehand).
  std::filesystem::path data_dir() const { return root_.path() / "quorvel"; }
  App& app() { return back_->context().app; }
  Answer call(std::string_view name, json::Value args = json::Value::object()) {
    return back_->invoke(name, std::move(args));
  }

  TempFolder root_;
  std::unique_ptr<Headless> back_;
};

// Whether every slot of the state is as it is at start.
inline bool untouched(App& app) {
  std::lock_guard a(app.unlocked_identity.mutex);
  std::lock_guard b(app.relay.mutex);
  std::lock_guard c(app.db.mutex);
  std::lock_guard d(app.pending_identity.mutex);
  std::lock_guard e(app.home_node.mutex);
  std::lock_guard f(app.sending_files.mutex);
  std::lock_guard g(app.receiving_files.mutex);
  return !app.unlocked_identity.value && !app.relay.value && !app.db.value &&
         !app.pending_identity.value && !app.home_node.value && app.sending_files.value.empty() &&
         app.receiving_files.value.empty();
}

}  // namespace qv::testing
