// A home node on 127.0.0.1 with a port of its own, run by two threads, for the benchmarks
// that need a real node.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.hpp"
#include "relay/server.hpp"

namespace qv::bench {

struct LocalNode {
  LocalNode() {
    auto started = relay::start_node(io.get_executor(), 0, {}, "127.0.0.1");
    check(started.ok(), "start node");
    port = started->port;
    fp = started->node_fp;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~LocalNode() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  LocalNode(const LocalNode&) = delete;
  LocalNode& operator=(const LocalNode&) = delete;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::uint16_t port = 0;
  std::string fp;
  std::vector<std::thread> threads;
};

}  // namespace qv::bench
