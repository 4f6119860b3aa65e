// Back ends with an identity, and relay nodes on 127.0.0.1, for the node commands' tests.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/messaging/event_builders.hpp"
#include "app/node/relay_client.hpp"
#include "relay/server.hpp"
#include "tests/app/support/backend_fixture.hpp"

namespace qv::testing {

// A home node on 127.0.0.1 with threads of its own; released, it closes every connection.
class LoopbackNode {
 public:
  // Port 0 lets the system pick a free port, and start_.port holds the one chosen. A failed start
  // throws before a thread exists; a joinable thread left in the vector would end the process,
  // since the destructor doesn't run for a half-built object.
  explicit LoopbackNode(relay::NodeConfig config = {}) {
    auto started = relay::start_node(io_.get_executor(), 0, std::move(config), "127.0.0.1");
    if (!started) throw std::runtime_error(started.error());
    start_ = std::move(started).value();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads run handlers on io_, so they have to be joined before the members go. Destroying a
  // joinable std::thread would terminate the process.
  ~LoopbackNode() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  LoopbackNode(const LoopbackNode&) = delete;
  LoopbackNode& operator=(const LoopbackNode&) = delete;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(start_.port); }
  std::uint16_t port() const { return start_.port; }
  const std::string& fp() const { return start_.node_fp; }
  // The device ids that authenticated on this node and are still connected.
  std::vector<std::string> authenticated_devices() const {
    std::vector<std::string> out;
    // The node's state is held weakly: once it is gone the list is simply empty, and
    // stored_frames() likewise gives 0.
    auto state = start_.state.lock();
    if (!state) return out;
    for (const auto& c : state->all_connections())
      if (auto device = c->device()) out.push_back(*device);
    return out;
  }
  // The frames this node holds in storage for someone.
  std::size_t stored_frames() const {
    auto state = start_.state.lock();
    if (!state) return 0;
    // The node's own threads change the queue while a test reads it.
    std::lock_guard lock(state->queue_mutex);
    return state->queue.mid_index.size();
  }

 private:
  boost::asio::io_context io_;
  // Keeps io_.run() from returning whenever the node has nothing pending. It is built from io_'s
  // executor and so must be declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  relay::NodeStart start_;
  std::vector<std::thread> threads_;
};

// A back end over its own temporary folder, with loopback addresses and a recording browser.
class NodeBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    back_ = make_backend("quorvel");
  }
  void TearDown() override { back_.reset(); }

  // Each folder lies under the one root_, so several back ends can live side by side in a test.
  // The start_process hook captures this fixture, so no back end may outlive it.
  std::unique_ptr<Headless> make_backend(const std::string& folder) {
    Settings s;
    s.route_probe_address = "127.0.0.1";
    s.download_page_url = "https://download.quorvel.test/app";
    // Copied when the back end is made. SetUp has already made back_ when a test body runs, so a
    // body that changes the timeout needs another make_backend call.
    s.node_idle_timeout = node_idle_timeout_;
    s.start_process = [this](const std::vector<std::string>& argv) -> Result<void, std::string> {
      std::lock_guard lock(started_mutex_);
      // Recorded before the failure check, so a start that is made to fail still shows its
      // arguments in started().
      started_.push_back(argv);
      if (fail_start_) return err(std::string("No such file or directory (os error 2)"));
      return {};
    };
    return std::make_unique<Headless>(root_.path() / folder, s);
  }

  App& app() { return back_->context().app; }
  Answer call(std::string_view name, json::Value args = json::Value::object()) {
    return back_->invoke(name, std::move(args));
  }

  // Creates an identity and unlocks it (its backup file is written into the temp folder).
  std::string unlock_new_identity(const std::string& nickname) {
    // The account id comes from the first answer, and the export then unlocks the identity. A
    // failed create gives "", whereas a failed export is recorded as a test failure but still
    // returns the id.
    Answer created = call("create_identity", json::Value::object({{"nickname", nickname}, {"password", kPassword}}));
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    if (!created.ok()) return "";
    Answer exported =
        call("export_and_unlock", json::Value::object({{"path", backup_of(nickname)}, {"password", kPassword}}));
    EXPECT_TRUE(exported.ok()) << (exported.ok() ? "" : exported.error());
    return *created->get_string("account_id");
  }
  // Lies beside the back ends' folders, not inside one, so a different back end can import what
  // this one exported.
  std::string backup_of(const std::string& nickname) const {
    return (root_.path() / ("backup-" + nickname + ".identity")).string();
  }
  // Needs an earlier unlock_new_identity() with the same nickname, which writes the file read
  // here.
  Answer import_identity(const std::string& nickname) {
    return call("import_and_unlock", json::Value::object({{"path", backup_of(nickname)}, {"password", kPassword}}));
  }

  Answer connect(const std::string& url, json::Value expected_fp = nullptr) {
    return call("connect_node", json::Value::object({{"url", url}, {"expectedFp", std::move(expected_fp)}}));
  }

  // The token of the installed connection; 0 when none is installed.
  std::uint64_t installed_token() {
    // The slot can be empty, or filled with an empty value, so both levels are checked before the
    // token is read.
    std::lock_guard lock(app().relay.mutex);
    return app().relay.value && *app().relay.value ? (*app().relay.value)->token() : 0;
  }
  // Copied under the lock, so the test can go on using it after the slot has changed.
  std::optional<RelayClient> installed_copy() {
    std::lock_guard lock(app().relay.mutex);
    if (!app().relay.value || !*app().relay.value) return std::nullopt;
    return **app().relay.value;
  }

  std::vector<bool> conn_events() {
    std::vector<bool> out;
    for (const auto& [name, payload] : back_->events())
      if (name == events::kConn) out.push_back(payload.get_bool("online").value_or(false));
    return out;
  }
  bool wait_offline(std::size_t count) {
    std::size_t seen = 0;
    return back_->wait_event(
               [&](const std::string& name, const json::Value& p) {
                 // The test order matters: seen grows only for offline events. With count 2 the
                 // first one makes it 1 and the wait goes on, and the second ends it.
                 return name == events::kConn && p.get_bool("online") == false && ++seen == count;
               },
               std::chrono::seconds(20))
        .has_value();
  }

  std::vector<std::vector<std::string>> started() {
    std::lock_guard lock(started_mutex_);
    return started_;
  }

  static constexpr const char* kPassword = "password-1";
  TempFolder root_;
  std::mutex started_mutex_;
  std::vector<std::vector<std::string>> started_;
  bool fail_start_ = false;
  // The node connections' idle timeout of the back ends made from here on.
  std::chrono::milliseconds node_idle_timeout_ = NODE_IDLE_TIMEOUT;
  // Declared last, so it is destroyed first, while the started_ list that its hook writes to still
  // exists.
  std::unique_ptr<Headless> back_;
};

// Several back ends, each over its own folder, with an identity and connected to one home node.
class PeopleOnNode : public NodeBackend {
 protected:
  struct Person {
    std::string folder;
    std::string account;
    std::unique_ptr<Headless> back;
    Answer call(std::string_view name, json::Value args = json::Value::object()) {
      return back->invoke(name, std::move(args));
    }
  };

  // The name serves as folder, nickname and backup file name, so it must be unique within a test.
  Person person(const std::string& name) {
    Person p{name, "", make_backend(name)};
    // unlock_new_identity() works through back_, so the new back end is put there for that call.
    // The second swap gives the fixture its own back end again and leaves the new one in p.
    std::swap(back_, p.back);
    p.account = unlock_new_identity(name);
    std::swap(back_, p.back);
    connect_to_node(p);
    return p;
  }
  void connect_to_node(Person& p) {
    auto a = p.call("connect_node",
                    json::Value::object({{"url", node_.url()}, {"expectedFp", node_.fp()}}));
    // A failure returns from this helper only; person() still hands back its Person, not
    // connected.
    ASSERT_TRUE(a.ok()) << a.error();
  }
  static std::string dump(Person& p) {
    std::string out;
    for (auto& [n, v] : p.back->events()) out += n + " " + v.to_json() + "\n";
    return out;
  }

  LoopbackNode node_;
};

}  // namespace qv::testing
