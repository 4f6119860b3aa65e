// quorvel-node --port P [--bind ADDR]: runs one home node until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/server.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quorvel-node --port P [--bind ADDR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port;
  std::string bind = "0.0.0.0";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--port") {
      std::uint16_t p = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), p);
      if (ec != std::errc() || end != value.data() + value.size()) return usage();
      port = p;
    } else if (arg == "--bind") {
      bind = value;
    } else {
      return usage();
    }
  }
  if (!port) return usage();

  boost::asio::io_context io;
  auto started = qv::relay::start_node(io.get_executor(), *port, {}, bind);
  if (!started) {
    std::fprintf(stderr, "[relay] %s\n", started.error().c_str());
    return 1;
  }
  std::printf("port=%u fp=%s\n", static_cast<unsigned>(started->port), started->node_fp.c_str());
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
