// Load on the home node: N WebSocket clients on 127.0.0.1, registered and authenticated, each
// sending "msg" frames to the next client and acknowledging what it receives. The same client
// load against a bare Beast echo server gives this machine's ceiling.
//
// The clients run in a child process (this program started again with --load), so that the
// node's resident memory per connection is the node's alone.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "bench/storage_load.hpp"
#include "relay/server.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace qv;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct Options {
  int clients = 200;
  double seconds = 3;
  unsigned server_threads = 4;
  unsigned client_threads = 4;
  int window = 4;  // frames each client keeps in flight
};

Options parse_options(int argc, char** argv, int first) {
  Options o;
  for (int i = first; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients")
      o.clients = std::max(2, std::atoi(argv[i + 1]));
    else if (a == "--seconds")
      o.seconds = std::max(0.5, std::atof(argv[i + 1]));
    else if (a == "--threads")
      o.server_threads = o.client_threads = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--window")
      o.window = std::max(1, std::atoi(argv[i + 1]));
  }
  return o;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void run_threads(asio::io_context& io, unsigned n, std::vector<std::thread>& out) {
  for (unsigned i = 0; i < n; ++i) out.emplace_back([&io] { io.run(); });
}

// ---- the ceiling: a bare echo server ------------------------------------------------------

asio::awaitable<void> echo_session(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  if (auto [ec] = co_await ws.async_accept(nothrow); ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    if (ec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), nothrow);
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> echo_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), nothrow);
    if (ec) co_return;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, echo_session(std::move(socket)), asio::detached);
  }
}

// ---- the clients (child process) ----------------------------------------------------------

struct Shared {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> received{0};
  std::mutex samples_mutex;
  std::vector<double> latencies_us;
};

struct Client {
  explicit Client(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  SigningKey ik;
  SigningKey device;
  std::string device_id;
  std::string peer;  // device id the client sends to; itself against the echo server
};

Key32 seed_of(int i, std::uint8_t salt) {
  Key32 k{};
  k[0] = salt;
  std::memcpy(k.data() + 1, &i, sizeof i);
  return k;
}

std::string b64(crypto::ByteView v) {
  return base64_encode(Bytes(v.begin(), v.end()));
}

std::string register_text(const Client& c) {
  RegisterPayload p;
  p.account_id = short_key_code(c.ik.public_key);
  p.nickname_hash = "0123456789abcdef";
  p.ik = b64(c.ik.public_key);
  Key32 spk = x25519_public_of(seed_of(7, 3));
  p.ikdh = b64(spk);
  p.spk = b64(spk);
  p.spk_sig = b64(c.ik.sign(spk));
  std::string ek = b64(c.device.public_key);
  p.devices = {DeviceEntry{c.device_id, ek,
                           b64(c.ik.sign(crypto::view_of(device_signed_text(c.device_id, ek))))}};
  return *serialize_frame(
      frame_with_payload(new_frame(FrameKind::Register), register_payload_to_json(p)));
}

std::string auth_text(const Client& c, const std::string& node_fp) {
  AuthPayload a;
  a.device_id = c.device_id;
  a.ts = now_ms();
  a.nonce = auth_nonce(a.ts, a.device_id);
  a.sig = b64(c.device.sign(crypto::view_of(auth_signed_text(node_fp, a.ts, a.nonce))));
  return *serialize_frame(frame_with_payload(new_frame(FrameKind::Auth), auth_payload_to_json(a)));
}

asio::awaitable<bool> connect(Client& c, std::uint16_t port) {
  auto& tcp_layer = beast::get_lowest_layer(c.ws);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  if (auto [ec] = co_await tcp_layer.async_connect(ep, nothrow); ec) co_return false;
  tcp_layer.socket().set_option(tcp::no_delay(true));
  auto [ec] = co_await c.ws.async_handshake("127.0.0.1", "/", nothrow);
  co_return !ec;
}

// Sends text and reads until an "ack" answers it.
asio::awaitable<bool> request(Client& c, const std::string& text) {
  auto mid = parse_frame(text)->mid;
  c.ws.text(true);
  if (auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), nothrow); ec) co_return false;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await c.ws.async_read(buffer, nothrow);
    if (ec) co_return false;
    auto f = parse_frame(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (f && f->kind == FrameKind::Ack && f->payload && f->payload->get_string("ref_mid") == mid)
      co_return f->payload->get_string("status") == std::optional<std::string>("delivered");
    if (f && f->kind == FrameKind::Err) co_return false;
  }
}

std::string msg_text(const Client& c, const std::string& padding) {
  Frame f = frame_with_route(new_frame(FrameKind::Msg), c.device_id, c.peer);
  auto sent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  f.payload = json::Value(std::to_string(sent.count()) + ":" + padding);
  return *serialize_frame(f);
}

asio::awaitable<void> load(Client& c, Shared& shared, int window) {
  const std::string padding(240, 'A');
  std::unordered_set<std::string> in_flight;
  c.ws.text(true);
  auto send = [&](const std::string& text) -> asio::awaitable<bool> {
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), nothrow);
    co_return !ec;
  };
  for (int i = 0; i < window; ++i) {
    std::string text = msg_text(c, padding);
    in_flight.insert(parse_frame(text)->mid);
    if (!co_await send(text)) co_return;
  }
  beast::flat_buffer buffer;
  std::vector<double> samples;
  while (!shared.stopping) {
    auto [ec, n] = co_await c.ws.async_read(buffer, nothrow);
    if (ec) break;
    auto f = parse_frame(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (!f) continue;
    if (f->kind == FrameKind::Msg && f->payload && f->payload->as_string()) {
      const std::string& p = *f->payload->as_string();
      auto sent = std::chrono::nanoseconds(std::stoll(p.substr(0, p.find(':'))));
      if (shared.measuring) {
        shared.received.fetch_add(1, std::memory_order_relaxed);
        samples.push_back(
            std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch() - sent)
                .count());
      }
      Frame ack =
          frame_with_payload(new_frame(FrameKind::Ack),
                             json::Value::object({{"ref_mid", f->mid}, {"status", "delivered"}}));
      ack.from = c.device_id;
      if (!co_await send(*serialize_frame(ack))) break;
    } else if (f->kind == FrameKind::Ack && f->payload) {
      auto ref = f->payload->get_string("ref_mid");
      if (!ref || !in_flight.erase(*ref)) continue;
      std::string text = msg_text(c, padding);
      in_flight.insert(parse_frame(text)->mid);
      if (!co_await send(text)) break;
    }
  }
  std::lock_guard lock(shared.samples_mutex);
  shared.latencies_us.insert(shared.latencies_us.end(), samples.begin(), samples.end());
}

// Waits (bounded) until count reaches n.
bool wait_for(const std::atomic<int>& count, int n, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (count.load() < n && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return count.load() >= n;
}

void report(const char* name, const char* key, double value) {
  std::printf("%s %s=%.3f\n", name, key, value);
  std::fflush(stdout);
}

// One full run against a server; prints "<name> key=value" lines on standard output.
int run_clients(const char* name, std::uint16_t port, const std::string& node_fp, const Options& o,
                bool authenticate) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i) {
    auto c = std::make_unique<Client>(asio::make_strand(io));
    c->ik = signing_key_from_seed(seed_of(i, 1));
    c->device = signing_key_from_seed(seed_of(i, 2));
    c->device_id = key_fingerprint_hex(c->device.public_key);
    clients.push_back(std::move(c));
  }
  for (int i = 0; i < o.clients; ++i) {
    clients[i]->peer =
        authenticate ? clients[(i + 1) % o.clients]->device_id : clients[i]->device_id;
  }
  std::vector<std::thread> threads;
  run_threads(io, o.client_threads, threads);

  std::atomic<int> connected{0}, failed{0};
  auto t0 = Clock::now();
  for (auto& c : clients) {
    asio::co_spawn(
        c->ws.get_executor(),
        [&, cl = c.get()]() -> asio::awaitable<void> {
          if (co_await connect(*cl, port))
            ++connected;
          else
            ++failed;
        },
        asio::detached);
  }
  std::atomic<int> done{0};
  while (connected + failed < o.clients && Clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  double hs_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed || connected < o.clients) {
    std::fprintf(stderr, "%s: %d of %d clients failed to connect\n", name,
                 o.clients - connected.load(), o.clients);
    std::_Exit(1);
  }
  report(name, "handshakes_per_s", o.clients / hs_seconds);
  // The parent reads its memory now, then lets the run go on.
  std::printf("%s connected\n", name);
  std::fflush(stdout);
  char go[8];
  if (!std::fgets(go, sizeof go, stdin)) std::_Exit(1);

  if (authenticate) {
    std::atomic<int> ready{0};
    for (auto& c : clients) {
      asio::co_spawn(
          c->ws.get_executor(),
          [&, cl = c.get()]() -> asio::awaitable<void> {
            bool ok = co_await request(*cl, register_text(*cl)) &&
                      co_await request(*cl, auth_text(*cl, node_fp));
            if (ok)
              ++ready;
            else
              ++failed;
          },
          asio::detached);
    }
    if (!wait_for(ready, o.clients, std::chrono::seconds(30)) || failed) {
      std::fprintf(stderr, "%s: registration failed\n", name);
      std::_Exit(1);
    }
  }

  Shared shared;
  for (auto& c : clients) {
    asio::co_spawn(
        c->ws.get_executor(),
        [&, cl = c.get()]() -> asio::awaitable<void> {
          co_await load(*cl, shared, o.window);
          ++done;
        },
        asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  shared.measuring = true;
  auto m0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  shared.measuring = false;
  double measured = std::chrono::duration<double>(Clock::now() - m0).count();
  std::uint64_t received = shared.received.load();
  shared.stopping = true;
  for (auto& c : clients) {
    asio::post(c->ws.get_executor(), [cl = c.get()] { beast::get_lowest_layer(cl->ws).close(); });
  }
  wait_for(done, o.clients, std::chrono::seconds(10));
  report(name, "frames_per_s", received / measured);
  std::vector<double>& lat = shared.latencies_us;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, std::size_t(q * lat.size()))];
  };
  report(name, "p50_us", pct(0.50));
  report(name, "p99_us", pct(0.99));
  std::printf("%s end\n", name);
  std::fflush(stdout);
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- the parent: servers, the child, the figures ------------------------------------------

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output
  FILE* in = nullptr;   // the child's standard input
};

Child spawn_load(const std::vector<std::string>& args) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  c.out = fdopen(from_child[0], "r");
  c.in = fdopen(to_child[1], "w");
  return c;
}

struct Figures {
  double handshakes = 0, frames = 0, p50 = 0, p99 = 0;
};

// Relays the child's lines for one server; reads this process's memory at "connected".
Figures follow(Child& child, const char* name, std::size_t& rss_before, std::size_t& rss_after) {
  Figures f;
  char line[256];
  while (std::fgets(line, sizeof line, child.out)) {
    std::string s(line);
    if (s.rfind(name, 0) != 0) continue;
    std::string rest = s.substr(std::strlen(name) + 1);
    if (rest.rfind("connected", 0) == 0) {
      rss_after = resident_bytes();
      std::fputs("go\n", child.in);
      std::fflush(child.in);
      continue;
    }
    if (rest.rfind("end", 0) == 0) break;
    auto eq = rest.find('=');
    double v = std::atof(rest.c_str() + eq + 1);
    std::string key = rest.substr(0, eq);
    if (key == "handshakes_per_s") f.handshakes = v;
    if (key == "frames_per_s") f.frames = v;
    if (key == "p50_us") f.p50 = v;
    if (key == "p99_us") f.p99 = v;
  }
  (void)rss_before;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Store-and-forward reliability (--storage, --short, --soak S) runs on its own.
  if (auto storage = storage_load::storage_options(argc, argv)) return storage_load::run(*storage);
  if (argc > 1 && std::string(argv[1]) == "--load") {
    // --load NAME PORT FP AUTH options...
    Options o = parse_options(argc, argv, 6);
    return run_clients(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4], o,
                       std::string(argv[5]) == "1");
  }
  Options o = parse_options(argc, argv, 1);
  std::vector<std::string> passed(argv + 1, argv + argc);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto node = relay::start_node(io.get_executor(), 0, {}, "127.0.0.1");
  if (!node) {
    std::fprintf(stderr, "node: %s\n", node.error().c_str());
    return 1;
  }
  tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, echo_accept(echo), asio::detached);
  std::vector<std::thread> threads;
  run_threads(io, o.server_threads, threads);

  std::printf(
      "relay_load: %d clients, %.1f s per run, window %d, %u server threads, %u client threads\n",
      o.clients, o.seconds, o.window, o.server_threads, o.client_threads);
  auto run = [&](const char* name, std::uint16_t port, bool auth, std::size_t& before,
                 std::size_t& after) {
    std::vector<std::string> args{"relay_load",         "--load",      name,
                                  std::to_string(port), node->node_fp, auth ? "1" : "0"};
    args.insert(args.end(), passed.begin(), passed.end());
    before = resident_bytes();
    Child child = spawn_load(args);
    Figures f = follow(child, name, before, after);
    int status = 0;
    fclose(child.in);
    waitpid(child.pid, &status, 0);
    fclose(child.out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s: load run failed\n", name);
      std::exit(1);
    }
    return f;
  };
  std::size_t node_before = 0, node_after = 0, echo_before = 0, echo_after = 0;  // bytes
  Figures ours = run("node", node->port, true, node_before, node_after);
  Figures ceiling = run("echo", echo.local_endpoint().port(), false, echo_before, echo_after);

  auto kib_per_conn = [&](std::size_t before, std::size_t after) {
    return after > before ? (after - before) / 1024.0 / o.clients : 0.0;
  };
  std::printf("%-6s %14s %14s %10s %10s %14s\n", "server", "handshakes/s", "frames/s", "p50 us",
              "p99 us", "KiB/conn");
  std::printf("%-6s %14.0f %14.0f %10.0f %10.0f %14.1f\n", "node", ours.handshakes, ours.frames,
              ours.p50, ours.p99, kib_per_conn(node_before, node_after));
  // The echo run reuses memory that the node's run freed, so a figure for it would mean nothing.
  std::printf("%-6s %14.0f %14.0f %10.0f %10.0f %14s\n", "echo", ceiling.handshakes, ceiling.frames,
              ceiling.p50, ceiling.p99, "-");
  std::printf("ratio of ceiling: handshakes %.2f, frames %.2f\n",
              ceiling.handshakes > 0 ? ours.handshakes / ceiling.handshakes : 0.0,
              ceiling.frames > 0 ? ours.frames / ceiling.frames : 0.0);
  std::fflush(stdout);
  io.stop();
  for (auto& t : threads) t.join();
  std::_Exit(0);
}
