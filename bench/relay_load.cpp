// Closed-loop load on the home node: clients in pairs on 127.0.0.1, each with one 600-byte "msg"
// in flight to its partner; the partner's "ack" comes back as the node's "delivered" ack and
// releases the next message. Figures: acked round trips per second and the p50/p99 round-trip
// time, at 1, 2, 4 and 8 server threads, with the active clients alone and beside idle
// authenticated ones, and against a bare Beast router (in this program) that only passes the
// same msg and ack texts between the pairs: the ceiling of this design.
//
// The clients run in a child process (this program started again with --load), so that the
// servers' resident memory per idle connection is their own.
//
//   bench_relay_load [--clients 200] [--idle 10000] [--seconds 3] [--threads 1,2,4,8]
//                    [--client-threads 4]
//   bench_relay_load --short | --storage ... : the store-and-forward reliability run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/storage_load.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/outgoing.hpp"
#include "relay/server.hpp"

// Measures one server at a time from a parent process that owns the servers and prints a table row
// per run. For each run the parent spawns itself as the load generator and talks to it over two
// pipes: the child reports that idle connections are up, waits for a line back while the parent
// samples its own memory, then brings up the active pairs and prints its figures. Every client's
// socket is used only through its own executor, and results meet in one shared record. The router
// runs first for each thread count, because later rows are divided by its rate.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace qv;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, which is why the calls below unpack [ec, ...] and test ec.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// The length of a whole serialized "msg" frame, not of its payload.
constexpr std::size_t MSG_BYTES = 600;

struct Options {
  int clients = 200;  // active, in pairs
  int idle = 10000;
  double seconds = 3;
  std::vector<unsigned> threads{1, 2, 4, 8};
  unsigned client_threads = 4;
};

// Reads option and value in twos, so a last option without a value is ignored and an unknown one
// is skipped together with its value. Clients are rounded down to an even number, at least 2,
// because the pairing by i ^ 1 needs it: 201 becomes 200. A thread list with no positive number in
// it falls back to {1}.
Options parse_options(int argc, char** argv, int first) {
  Options o;
  for (int i = first; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") {
      o.clients = std::max(2, std::atoi(argv[i + 1]) / 2 * 2);
    } else if (a == "--idle") {
      o.idle = std::max(0, std::atoi(argv[i + 1]));
    } else if (a == "--seconds") {
      o.seconds = std::max(0.5, std::atof(argv[i + 1]));
    } else if (a == "--client-threads") {
      o.client_threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    } else if (a == "--threads") {
      o.threads.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string t; std::getline(list, t, ',');) {
        if (int n = std::atoi(t.c_str()); n > 0) o.threads.push_back(static_cast<unsigned>(n));
      }
      if (o.threads.empty()) o.threads = {1};
    }
  }
  return o;
}

// The second field of statm is the resident size in pages, hence the multiplication. If the file
// can't be read both values stay 0, and the idle figure is then left out of the table.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// N single-threaded io_contexts, each run by its own thread.
class Pool {
 public:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      // The work guard keeps run() from returning while a context has nothing to do, as is the
      // case before the first connection.
      guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  ~Pool() { stop(); }
  // Stops and joins the threads; the contexts live on until the pool goes.
  void stop() {
    // May be called twice, as Router does before its Pool member is destroyed: clearing threads_
    // leaves nothing to join the second time.
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Wraps around, so callers can pass an ever-growing counter or a client index to spread work:
  // with 4 contexts, index 6 gives context 2.
  asio::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  std::size_t size() const { return contexts_.size(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// ---- the ceiling: a bare router -----------------------------------------------------------
// A client names its pair slot in its first text ("pair:N"); every later text goes, unread, to
// the client in slot N^1.

class Router {
 public:
  // Binds to port 0, so the system picks a free port, which port() then reports. The number of
  // slots must be even, or the last slot's partner would lie outside slots_.
  Router(unsigned threads, int slots) : pool_(threads), slots_(static_cast<std::size_t>(slots)) {
    acceptor_ = std::make_unique<tcp::acceptor>(
        pool_.at(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(pool_.at(0), accept(), asio::detached);
  }
  ~Router() {
    // The close is posted because the accept loop is using the acceptor on that context's thread,
    // and an acceptor may not be used from two threads at once. The closed acceptor ends accept()
    // with an error.
    asio::post(acceptor_->get_executor(), [a = acceptor_.get()] { a->close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // sessions see their peers go
    pool_.stop();
    std::lock_guard lock(mutex_);
    slots_.clear();
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    std::size_t next = 0;
    for (;;) {
      // Each new socket is bound to the next context in turn, so the session started on the
      // socket's executor stays on one thread for its whole life.
      auto [ec, socket] = co_await acceptor_->async_accept(pool_.at(next++), nothrow);
      if (ec) co_return;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }

  std::weak_ptr<relay::OutgoingQueue> partner_of(std::size_t slot) {
    std::lock_guard lock(mutex_);
    // Flipping the lowest bit pairs the slots: 4 gives 5 and 5 gives 4.
    return slots_[slot ^ 1u];
  }

  asio::awaitable<void> session(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
    if (auto [ec] = co_await ws->async_accept(nothrow); ec) co_return;
    ws->text(true);
    auto out = std::make_shared<relay::OutgoingQueue>(ws->get_executor(), 16u << 20);
    // A websocket stream allows one write at a time, so everything for this client goes through
    // the queue and this coroutine alone writes it. It runs on the stream's executor beside the
    // reading loop, and its copies of out and ws keep both alive until it ends.
    asio::co_spawn(
        ws->get_executor(),
        [out, ws]() -> asio::awaitable<void> {
          while (auto text = co_await out->next()) {
            auto [ec, n] = co_await ws->async_write(asio::buffer(*text), nothrow);
            if (ec) co_return;
          }
        },
        asio::detached);
    beast::flat_buffer buffer;
    std::size_t slot = 0;
    std::weak_ptr<relay::OutgoingQueue> partner;
    bool named = false;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, nothrow);
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!named) {
        // Skips the five characters of "pair:", so "pair:17" gives 17. A negative number turns
        // into a huge size_t and fails the range check below.
        slot = static_cast<std::size_t>(std::atoi(text.c_str() + 5));
        if (slot >= slots_.size()) break;
        std::lock_guard lock(mutex_);
        slots_[slot] = out;
        named = true;
        continue;
      }
      // The partner's queue is remembered after the first lookup, which keeps the mutex out of the
      // path of ordinary messages. When the partner has not come yet or has gone, the slot is
      // looked up again for each text, and a text that still finds nobody is dropped.
      auto to = partner.lock();
      if (!to) {
        partner = partner_of(slot);
        to = partner.lock();
      }
      if (to) to->push(std::move(text));
    }
    out->close();
  }

  Pool pool_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::mutex mutex_;
  std::vector<relay::OutgoingSender> slots_;
};

// ---- the clients (child process) ----------------------------------------------------------

struct Shared {
  // The main thread sets the two flags and the client coroutines read them, so both are atomic.
  // The latencies are guarded by samples_mutex, and each client adds its own just once, when its
  // loop ends.
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> round_trips{0};
  std::mutex samples_mutex;
  std::vector<double> latencies_us;
};

// Coroutines hold references to a Client across suspensions, so it must stay at one address. The
// clients are kept by unique_ptr, which lets the vector grow without moving them.
struct Client {
  explicit Client(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  SigningKey ik;
  SigningKey device;
  std::string device_id;
  std::string peer;  // the partner's device id
  int slot = 0;
};

// Gives every client index and salt its own repeatable seed: the salt is in byte 0 and the index
// in the bytes after it. Salt 1 is used for identity keys, 2 for device keys and 3 for the shared
// x25519 key.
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
  // The fixed index gives every client the same x25519 key, used for both ikdh and spk; only the
  // signatures over it differ between clients.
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

// The signature covers the node's fingerprint, the time and the nonce, so the text must be built
// for the very node it is sent to, and the nonce and time sent must be the ones signed.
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
  c.ws.text(true);
  co_return !ec;
}

// Sends text and reads until an "ack" answers it.
asio::awaitable<bool> request(Client& c, const std::string& text) {
  // The mid is read back out of the serialized text so that the answer can be matched. The caller
  // must keep text alive until the coroutine ends, as it is held by reference across the write.
  auto mid = parse_frame(text)->mid;
  if (auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), nothrow); ec) co_return false;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await c.ws.async_read(buffer, nothrow);
    if (ec) co_return false;
    auto f = parse_frame(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    // Only an ack that names this request settles it, and it counts as success just with status
    // "delivered". Other frames are passed over, apart from an error frame, which fails the
    // request whatever it refers to.
    if (f && f->kind == FrameKind::Ack && f->payload && f->payload->get_string("ref_mid") == mid)
      co_return f->payload->get_string("status") == std::optional<std::string>("delivered");
    if (f && f->kind == FrameKind::Err) co_return false;
  }
}

// A "msg" frame of MSG_BYTES to the partner.
std::string msg_text(const Client& c, std::string* mid) {
  Frame f = frame_with_route(new_frame(FrameKind::Msg), c.device_id, c.peer);
  f.payload = json::Value(std::string());
  // The frame is first serialized with an empty payload to learn its fixed cost, then padded with
  // letters that JSON needs no escapes for. If the bare frame takes 250 bytes, 350 letters bring
  // it to 600; a bare frame of 600 or more gets no padding.
  const std::size_t bare = serialize_frame(f)->size();
  f.payload = json::Value(std::string(MSG_BYTES > bare ? MSG_BYTES - bare : 0, 'A'));
  *mid = f.mid;
  return *serialize_frame(f);
}

std::string ack_text(const Client& c, const std::string& ref_mid) {
  Frame ack = frame_with_payload(new_frame(FrameKind::Ack),
                                 json::Value::object({{"ref_mid", ref_mid}, {"status", "delivered"}}));
  ack.from = c.device_id;
  return *serialize_frame(ack);
}

// One message in flight; the partner's acknowledgement, relayed back, releases the next.
asio::awaitable<void> closed_loop(Client& c, Shared& shared) {
  // Samples are gathered locally so that no lock is taken per round trip, and are merged into the
  // shared vector at the end.
  std::vector<double> samples;
  std::string in_flight;
  auto sent_at = Clock::now();
  auto send = [&](const std::string& text) -> asio::awaitable<bool> {
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), nothrow);
    co_return !ec;
  };
  if (!co_await send(msg_text(c, &in_flight))) co_return;
  beast::flat_buffer buffer;
  // The flag is looked at only between reads. A client waiting in a read leaves when run_clients
  // closes its socket, which makes the read fail.
  while (!shared.stopping) {
    auto [ec, n] = co_await c.ws.async_read(buffer, nothrow);
    if (ec) break;
    auto f = parse_frame(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (!f) continue;
    // Both clients of a pair send, so each loop also plays the receiving side and answers its
    // partner's messages between its own round trips.
    if (f->kind == FrameKind::Msg) {
      if (!co_await send(ack_text(c, f->mid))) break;
    } else if (f->kind == FrameKind::Ack && f->payload &&
               f->payload->get_string("ref_mid") == in_flight) {
      auto now = Clock::now();
      if (shared.measuring) {
        shared.round_trips.fetch_add(1, std::memory_order_relaxed);
        samples.push_back(std::chrono::duration<double, std::micro>(now - sent_at).count());
      }
      // The next round trip is timed from the moment the last ack was read, so a sample also
      // includes building and writing the message.
      sent_at = now;
      if (!co_await send(msg_text(c, &in_flight))) break;
    }
  }
  std::lock_guard lock(shared.samples_mutex);
  shared.latencies_us.insert(shared.latencies_us.end(), samples.begin(), samples.end());
}

bool wait_for(const std::atomic<int>& count, int n, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  // Polls until the count reaches n or the limit passes; the return value comes from a fresh read,
  // so a count reached at the last moment still counts.
  while (count.load() < n && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return count.load() >= n;
}

// Connects (and for the node registers and authenticates) clients [first, first + n), at most
// 256 at a time; false when any fails.
bool bring_up(std::vector<std::unique_ptr<Client>>& clients, int first, int n, std::uint16_t port,
              const std::string& node_fp, bool node) {
  std::atomic<int> ok{0}, failed{0}, lanes_done{0};
  std::atomic<int> next{first};
  const int end = first + n;
  // Each client is brought up by a task on its own executor; a lane starts the next client's
  // task when one ends, so that at most `lanes` are under way.
  auto one = [&](Client& c) -> asio::awaitable<void> {
    bool up = co_await connect(c, port);
    if (up && node) {
      up = co_await request(c, register_text(c)) && co_await request(c, auth_text(c, node_fp));
    } else if (up) {
      std::string hello = "pair:" + std::to_string(c.slot);
      auto [ec, m] = co_await c.ws.async_write(asio::buffer(hello), nothrow);
      up = !ec;
    }
    up ? ++ok : ++failed;
  };
  // Takes the next index atomically, since completions arrive on different pool threads. Each lane
  // runs past the end once before it stops, so with 1000 clients from index 0 and 256 lanes the
  // counter finishes at 1256.
  std::function<void()> start_next = [&] {
    const int i = next++;
    if (i >= end) {
      ++lanes_done;  // the lanes use this frame's locals: it waits for every one of them
      return;
    }
    Client& c = *clients[static_cast<std::size_t>(i)];
    // The completion handler starts the lane's next client whether this one succeeded or threw. A
    // task that throws adds to neither ok nor failed, so the final comparison with n still reports
    // failure.
    asio::co_spawn(c.ws.get_executor(), one(c), [&](std::exception_ptr) { start_next(); });
  };
  const int lanes = std::min(n, 256);
  for (int l = 0; l < lanes; ++l) start_next();
  auto until = Clock::now() + std::chrono::seconds(120);
  // Both conditions matter: the last client is counted inside its task, before the handler that
  // ends its lane has run and stopped using the locals here.
  while ((ok + failed < n || lanes_done < lanes) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Returning with lanes still open would destroy locals that running tasks refer to, so the
  // process ends at once instead.
  if (lanes_done < lanes) std::_Exit(1);
  return ok == n;
}

void say(const char* name, const char* text) {
  std::printf("%s %s\n", name, text);
  // Standard output is a pipe here and therefore buffered; without the flush the parent would wait
  // for a line that never leaves this process.
  std::fflush(stdout);
}

// One run against a server; prints "<name> key=value" lines on standard output.
int run_clients(const char* name, std::uint16_t port, const std::string& node_fp, bool node,
                int active, int idle, double seconds, unsigned threads) {
  Pool pool(threads);
  std::vector<std::unique_ptr<Client>> clients;
  // Active clients take indexes 0 to active - 1 and idle ones follow. The router is measured
  // without idle clients, so none are created for it.
  const int total = active + (node ? idle : 0);
  for (int i = 0; i < total; ++i) {
    // Each client gets a strand on one of the contexts. Bring-up, the loop and the final close all
    // go through this executor, so its stream is never used by two threads at once.
    auto c = std::make_unique<Client>(asio::make_strand(pool.at(static_cast<std::size_t>(i))));
    c->ik = signing_key_from_seed(seed_of(i, 1));
    c->device = signing_key_from_seed(seed_of(i, 2));
    c->device_id = key_fingerprint_hex(c->device.public_key);
    c->slot = i;
    clients.push_back(std::move(c));
  }
  // Needs a second pass, because the partner's device id may belong to a client created later. It
  // pairs 0 with 1, 2 with 3 and so on, the same pairing that the router applies to slots.
  for (int i = 0; i < active; ++i) clients[i]->peer = clients[i ^ 1]->device_id;

  // Idle connections first: the server's memory is read between them and the active ones.
  if (node && idle > 0 && !bring_up(clients, active, idle, port, node_fp, node)) {
    std::fprintf(stderr, "%s: idle clients failed to come up\n", name);
    std::_Exit(1);
  }
  say(name, "idle-ready");
  char go[8];
  // Blocks until the parent has sampled its memory and answered. End of file means that the parent
  // is gone, so the child gives up too.
  if (!std::fgets(go, sizeof go, stdin)) std::_Exit(1);
  if (!bring_up(clients, 0, active, port, node_fp, node)) {
    std::fprintf(stderr, "%s: active clients failed to come up\n", name);
    std::_Exit(1);
  }

  Shared shared;
  std::atomic<int> done{0};
  for (int i = 0; i < active; ++i) {
    asio::co_spawn(
        clients[i]->ws.get_executor(),
        [&, cl = clients[i].get()]() -> asio::awaitable<void> {
          co_await closed_loop(*cl, shared);
          ++done;
        },
        asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  shared.measuring = true;
  auto m0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared.measuring = false;
  double measured = std::chrono::duration<double>(Clock::now() - m0).count();
  std::uint64_t round_trips = shared.round_trips.load();
  shared.stopping = true;
  // Closing the sockets ends the reads that the loops are waiting in. The close is posted to each
  // client's executor because the stream may be in use there.
  for (auto& c : clients) {
    asio::post(c->ws.get_executor(), [cl = c.get()] { beast::get_lowest_layer(cl->ws).close(); });
  }
  // done rises only after a loop has merged its samples, so once it reaches active the vector is
  // no longer being written and can be sorted without the lock.
  wait_for(done, active, std::chrono::seconds(10));
  std::vector<double>& lat = shared.latencies_us;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) {
    // Picks a sample by rank without interpolation: of 1000 sorted samples, 0.99 gives index 990.
    // The minimum keeps the index inside the vector, and no samples at all give 0.
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, std::size_t(q * lat.size()))];
  };
  // The rate is divided by the time that really passed, since a sleep can last longer than asked.
  std::printf("%s rt_per_s=%.1f\n%s p50_us=%.1f\n%s p99_us=%.1f\n", name,
              round_trips / measured, name, pct(0.50), name, pct(0.99));
  // Also flushes the figures printed above, which _Exit would otherwise discard.
  say(name, "end");
  // The clients' last closes may still be running on the pool: nothing is torn down.
  std::_Exit(0);
}

// ---- the parent: servers, the child, the figures ------------------------------------------

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output
  FILE* in = nullptr;   // the child's standard input
};

// Starts this same program through /proc/self/exe with its standard input and output on two pipes.
// args[0] merely fills the program-name position. The strings in args must outlive the spawn call,
// because argv only points into them.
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
  // The parent must drop its copies of the child's ends. While it held the writing end of
  // from_child, reading would not reach end of file even after the child had died.
  close(to_child[0]);
  close(from_child[1]);
  c.out = fdopen(from_child[0], "r");
  c.in = fdopen(to_child[1], "w");
  return c;
}

struct Figures {
  // Times are in microseconds, as the child prints them, and row() turns them into milliseconds.
  // idle_kib stays 0 when there was nothing to measure.
  double rt = 0, p50 = 0, p99 = 0, idle_kib = 0;
};

// Runs the child against one server and reads its figures; the server's memory is read before
// and after the idle connections come up.
Figures run(const char* name, std::uint16_t port, const std::string& fp, bool node, int idle,
            const Options& o) {
  std::vector<std::string> args{"relay_load",           "--load",
                                name,                   std::to_string(port),
                                fp.empty() ? "-" : fp,  node ? "1" : "0",
                                std::to_string(o.clients), std::to_string(idle),
                                std::to_string(o.seconds), std::to_string(o.client_threads)};
  const std::size_t before = resident_bytes();
  Child child = spawn_load(args);
  Figures f;
  char line[256];
  while (std::fgets(line, sizeof line, child.out)) {
    std::string s(line);
    // Only lines that begin with the run's name are taken. The text after the name and one space
    // is either a marker or key=value, so "node p50_us=812.0" sets p50 to 812.
    if (s.rfind(name, 0) != 0) continue;
    std::string rest = s.substr(std::strlen(name) + 1);
    if (rest.rfind("idle-ready", 0) == 0) {
      const std::size_t after = resident_bytes();
      // Growth is shared out over the idle connections: 102400000 bytes over 10000 connections is
      // 10 KiB each. The comparison keeps the unsigned subtraction from wrapping if memory has
      // shrunk.
      if (idle > 0 && after > before) f.idle_kib = (after - before) / 1024.0 / idle;
      std::fputs("go\n", child.in);
      std::fflush(child.in);
      continue;
    }
    if (rest.rfind("end", 0) == 0) break;
    auto eq = rest.find('=');
    if (eq == std::string::npos) continue;
    double v = std::atof(rest.c_str() + eq + 1);
    std::string key = rest.substr(0, eq);
    if (key == "rt_per_s") f.rt = v;
    if (key == "p50_us") f.p50 = v;
    if (key == "p99_us") f.p99 = v;
  }
  int status = 0;
  fclose(child.in);
  waitpid(child.pid, &status, 0);
  fclose(child.out);
  // The reading loop also ends if the child dies early, so the exit status decides whether the
  // figures can be used.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: load run failed\n", name);
    std::exit(1);
  }
  return f;
}

// The ratio column is this row's rate over the router's at the same thread count, 0.50 for half of
// it; the router's own row is compared with itself. The memory column is printed only when there
// is a figure.
void row(const char* server, unsigned threads, int idle, const Figures& f, double ceiling) {
  std::printf("%-7s %7u %7d %12.0f %9.2f %9.2f %9.2f", server, threads, idle, f.rt, f.p50 / 1000,
              f.p99 / 1000, ceiling > 0 ? f.rt / ceiling : 0.0);
  if (f.idle_kib > 0) std::printf(" %9.1f", f.idle_kib);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Store-and-forward reliability (--storage, --short, --soak S) runs on its own.
  if (auto storage = storage_load::storage_options(argc, argv)) return storage_load::run(*storage);
  if (argc > 1 && std::string(argv[1]) == "--load") {
    // --load NAME PORT FP NODE ACTIVE IDLE SECONDS THREADS
    if (argc < 10) return 2;
    return run_clients(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4],
                       std::string(argv[5]) == "1", std::atoi(argv[6]), std::atoi(argv[7]),
                       std::atof(argv[8]), static_cast<unsigned>(std::atoi(argv[9])));
  }
  Options o = parse_options(argc, argv, 1);
  std::printf(
      "relay_load: %d active clients in pairs, one %zu-byte msg in flight each, %d idle, "
      "%.1f s per run, %u client threads, %u cores\n",
      o.clients, MSG_BYTES, o.idle, o.seconds, o.client_threads,
      std::thread::hardware_concurrency());
  std::printf("%-7s %7s %7s %12s %9s %9s %9s %9s\n", "server", "threads", "idle", "acked rt/s",
              "p50 ms", "p99 ms", "/router", "KiB/idle");
  for (unsigned threads : o.threads) {
    Figures ceiling;
    {
      // The inner scope destroys the router and joins its threads before any node starts, so the
      // two never compete for the processor.
      Router router(threads, o.clients);
      ceiling = run("router", router.port(), "", false, 0, o);
    }
    row("router", threads, 0, ceiling, ceiling.rt);
    for (int idle : {0, o.idle}) {
      auto node = relay::NodeRunner::start(threads, 0, {}, "127.0.0.1");
      if (!node) {
        std::fprintf(stderr, "node: %s\n", node.error().c_str());
        return 1;
      }
      Figures f = run("node", (*node)->port(), (*node)->node_fp(), true, idle, o);
      row("node", threads, idle, f, ceiling.rt);
      (*node)->stop();
      // With no idle clients asked for, the second round would just repeat the first.
      if (o.idle == 0) break;
    }
  }
  // _Exit does not flush standard output, so it has to be done here.
  std::fflush(stdout);
  std::_Exit(0);
}
