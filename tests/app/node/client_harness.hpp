// The client side of the node-connection tests: a small runtime, a way to run one task on it
// and wait for its result, and callbacks that record what the reader hands on.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/node/relay_client.hpp"
#include "tests/app/node/fake_node.hpp"

namespace qv::test {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 2) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the task; its result arrives in the returned mailbox.
  template <class T>
  std::shared_ptr<Mailbox<T>> start(asio::awaitable<T> task) {
    auto box = std::make_shared<Mailbox<T>>();
    asio::co_spawn(io, deliver(std::move(task), box), asio::detached);
    return box;
  }
  // Runs the task and waits (bounded) for its result.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit = 30s) {
    return start(std::move(task))->take(limit);
  }

  asio::io_context io;

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<Mailbox<T>> box) {
    box->put(co_await std::move(task));
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::vector<std::thread> threads_;
};

// What one connection's reader handed on: every frame, then "close" (in one ordered list).
struct Seen {
  Mailbox<std::optional<Frame>> events;  // a frame, or empty for the close
  std::atomic<int> closes{0};

  FrameCallback on_frame() {
    return [this](Frame f) { events.put(std::move(f)); };
  }
  CloseCallback on_close() {
    return [this] {
      ++closes;
      events.put(std::nullopt);
    };
  }
};

// Short limits so that time-outs are seen quickly; the texts are the same.
inline RelayConnectOptions quick_options(std::uint64_t token = 0) {
  RelayConnectOptions o;
  o.open_timeout = std::chrono::milliseconds(300);
  o.request_timeout = std::chrono::milliseconds(300);
  o.token = token;
  return o;
}

inline asio::awaitable<Result<RelayClient, std::string>> connect_to(
    Runtime& rt, const std::string& url, std::optional<std::string> fp, Seen& seen,
    RelayConnectOptions options = {}) {
  return relay_connect(rt.io.get_executor(), url, std::move(fp), seen.on_frame(), seen.on_close(),
                       options);
}

}  // namespace qv::test
