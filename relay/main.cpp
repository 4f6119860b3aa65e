// quorvel-node --port P [--bind ADDR] [--threads N]: runs one home node until SIGINT or SIGTERM,
// on N threads (default: the machine's cores).
#include <pthread.h>

#include <csignal>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "relay/server.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quorvel-node --port P [--bind ADDR] [--threads N]\n");
  return 2;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port;
  std::string bind = "0.0.0.0";
  unsigned threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--port") {
      std::uint16_t p = 0;
      if (!parse_number(value, p)) return usage();
      port = p;
    } else if (arg == "--bind") {
      bind = value;
    } else if (arg == "--threads") {
      if (!parse_number(value, threads) || threads == 0 || threads > 1024) return usage();
    } else {
      return usage();
    }
  }
  if (!port) return usage();

  // The signals are taken by sigwait below, not by a handler on some node thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto node = qv::relay::NodeRunner::start(threads, *port, {}, bind);
  if (!node) {
    std::fprintf(stderr, "[relay] cannot listen on %s:%u: %s\n", bind.c_str(),
                 static_cast<unsigned>(*port), node.error().c_str());
    return 1;
  }
  std::printf("port=%u fp=%s\n", static_cast<unsigned>((*node)->port()),
              (*node)->node_fp().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  (*node)->stop();
  return 0;
}
