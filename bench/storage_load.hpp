// Store-and-forward under load, for bench/relay_load.cpp: half the recipients are offline with
// storage on while frames are sent to them; they come back, pull and acknowledge. Every frame is
// accounted for: received exactly once by its recipient, or refused with an error the sender
// saw. A soak mode repeats the rounds and reports the node's memory at start and end.
#pragma once

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/server.hpp"

namespace storage_load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace qv;
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct Options {
  int clients = 20;    // even ones send and stay online; odd ones go offline with storage on
  int frames = 50;     // per sender and round, to each of its two peers
  double seconds = 0;  // rounds are repeated until this much time has passed; 0: one round
  bool soak = false;   // report memory at start and end
};

// The storage run's options when the command line asks for it: "--storage" (one round),
// "--short" (rounds for about 2 s, for the test suite) or "--soak S" (rounds for S seconds),
// with "--clients N" and "--frames N".
inline std::optional<Options> storage_options(int argc, char** argv) {
  Options o;
  bool wanted = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--storage") {
      wanted = true;
    } else if (a == "--short") {
      wanted = true;
      o.seconds = 2;
    } else if (a == "--soak" && next) {
      wanted = o.soak = true;
      o.seconds = std::max(1.0, std::atof(next));
    } else if (a == "--clients" && next) {
      o.clients = std::max(2, std::atoi(next) / 2 * 2);
    } else if (a == "--frames" && next) {
      o.frames = std::max(1, std::atoi(next));
    }
  }
  if (!wanted) return std::nullopt;
  return o;
}

// What became of one sent frame.
struct Track {
  int sender = 0;
  int recipient = 0;
  bool to_storage = false;
  int received = 0;
  bool refused = false;    // an err other than E_STORED reached the sender
  bool stored = false;     // the sender heard "E_STORED"
  bool delivered = false;  // the sender has its "delivered" ack or deletion receipt

  // The sender knows the frame's first outcome: queued, delivered or refused.
  bool settled() const { return refused || (to_storage ? stored : delivered); }
  // Nothing more is due to the sender.
  bool receipted() const { return refused || delivered; }
};

struct Tally {
  std::uint64_t sent = 0, ok = 0, refused = 0, lost = 0, duplicated = 0, stored = 0,
                receipts_missing = 0;
  void add(const Tally& t) {
    sent += t.sent, ok += t.ok, refused += t.refused, lost += t.lost;
    duplicated += t.duplicated, stored += t.stored, receipts_missing += t.receipts_missing;
  }
};

inline std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

inline std::string b64(crypto::ByteView v) {
  return base64_encode(Bytes(v.begin(), v.end()));
}

inline Key32 seed_of(int i, std::uint8_t salt) {
  Key32 k{};
  k[0] = salt;
  k[1] = 0x5a;  // apart from the keys of the throughput run
  std::memcpy(k.data() + 2, &i, sizeof i);
  return k;
}

enum class Answer { Waiting, Ack, Refused };

// One client. All clients run on one thread, so their state needs no lock.
struct Client {
  int index = 0;
  SigningKey ik;
  SigningKey device;
  std::string device_id;
  std::string account_id;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  int readers = 0;  // reading tasks still running on earlier connections
  std::uint64_t last_auth_ts = 0;
  std::unordered_map<std::string, Answer> requests;  // by the request's mid
};

class Run {
 public:
  Run(asio::io_context& io, std::uint16_t port, std::string node_fp,
      std::weak_ptr<relay::NodeState> node, Options o)
      : io_(io), port_(port), fp_(std::move(node_fp)), node_(std::move(node)), o_(o) {
    for (int i = 0; i < o_.clients; ++i) {
      auto c = std::make_unique<Client>();
      c->index = i;
      c->ik = signing_key_from_seed(seed_of(i, 1));
      c->device = signing_key_from_seed(seed_of(i, 2));
      c->device_id = key_fingerprint_hex(c->device.public_key);
      c->account_id = short_key_code(c->ik.public_key);
      clients_.push_back(std::move(c));
    }
  }

  // The whole check as one task on the clients' thread; false when a step did not complete.
  asio::awaitable<bool> main() {
    for (auto& c : clients_) {
      if (!co_await connect(*c)) co_return fail("connect");
      if (!co_await request(*c, register_frame(*c))) co_return fail("register");
      if (!co_await request(*c, auth_frame(*c))) co_return fail("auth");
      if (c->index % 2 == 1 &&
          !co_await request(
              *c, frame_with_payload(new_frame(FrameKind::StoreSet), store_set_payload(true)))) {
        co_return fail("store.set");
      }
    }
    const auto start = Clock::now();
    int rounds = 0;
    do {
      if (!co_await round()) co_return false;
      if (++rounds == 1) rss_start_ = resident_kib();
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (o_.soak && elapsed >= next_report_) {
        std::printf("memory: t=%.0fs frames=%llu rss_kib=%zu\n", elapsed,
                    static_cast<unsigned long long>(total_.sent), resident_kib());
        std::fflush(stdout);
        next_report_ += 10;
      }
    } while (std::chrono::duration<double>(Clock::now() - start).count() < o_.seconds);
    rss_end_ = resident_kib();
    rounds_ = rounds;
    seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : clients_) close(*c);
    co_return true;
  }

  const Tally& tally() const { return total_; }
  int rounds() const { return rounds_; }
  double seconds() const { return seconds_; }
  std::size_t rss_start_kib() const { return rss_start_; }
  std::size_t rss_end_kib() const { return rss_end_; }

 private:
  bool fail(const char* step) {
    std::fprintf(stderr, "storage_load: %s did not complete\n", step);
    return false;
  }

  // Odd clients go offline; the even ones send to them (stored) and to each other (live); the
  // odd ones come back, pull and acknowledge.
  asio::awaitable<bool> round() {
    tracks_.clear();
    unsettled_ = unreceipted_ = 0;
    for (auto& c : clients_) {
      if (c->index % 2 == 1) close(*c);
    }
    const std::size_t online = static_cast<std::size_t>(o_.clients / 2);
    if (!co_await until([&] { return node_connections() == online; })) co_return fail("close");

    const std::string body(240, 'A');
    for (auto& c : clients_) {
      if (c->index % 2 == 1) continue;
      const int offline_peer = c->index + 1;
      const int live_peer = (c->index + 2) % o_.clients;
      for (int k = 0; k < o_.frames; ++k) {
        send_msg(*c, *clients_[offline_peer], true, body);
        send_msg(*c, *clients_[live_peer], false, body);
      }
    }
    auto settled = [&] { return unsettled_ == 0; };
    if (!co_await until(settled, std::chrono::seconds(30))) co_return fail("send");

    auto quiet = [&] {
      for (auto& c : clients_) {
        if (c->index % 2 == 1 && (c->readers > 0 || c->writing)) return false;
      }
      return true;
    };
    if (!co_await until(quiet)) co_return fail("quiet");
    for (auto& c : clients_) {
      if (c->index % 2 == 0) continue;
      if (!co_await connect(*c) || !co_await request(*c, auth_frame(*c)) ||
          !co_await request(*c, new_frame(FrameKind::Pull))) {
        co_return fail("pull");
      }
    }
    auto receipted = [&] { return unreceipted_ == 0; };
    (void)co_await until(receipted, std::chrono::seconds(10));

    Tally t;
    for (const auto& [mid, tr] : tracks_) {
      ++t.sent;
      if (tr.stored) ++t.stored;
      if (tr.received == 1)
        ++t.ok;
      else if (tr.received > 1)
        ++t.duplicated;
      else if (tr.refused)
        ++t.refused;
      else
        ++t.lost;
      if (!tr.refused && !tr.delivered) ++t.receipts_missing;
    }
    total_.add(t);
    co_return true;
  }

  std::size_t node_connections() {
    auto s = node_.lock();
    if (!s) return 0;
    return s->connection_count();
  }

  // Polls cond every millisecond, up to limit.
  asio::awaitable<bool> until(std::function<bool()> cond,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    asio::steady_timer timer(io_);
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
      if (Clock::now() > deadline) co_return false;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(nothrow);
    }
    co_return true;
  }

  asio::awaitable<bool> connect(Client& c) {
    c.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    c.outbox.clear();
    c.writing = false;
    auto& layer = beast::get_lowest_layer(*c.ws);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    if (auto [ec] = co_await layer.async_connect(ep, nothrow); ec) co_return false;
    layer.socket().set_option(tcp::no_delay(true));
    if (auto [ec] = co_await c.ws->async_handshake("127.0.0.1", "/", nothrow); ec) co_return false;
    c.ws->text(true);
    asio::co_spawn(io_, reader(c, c.ws.get()), asio::detached);
    co_return true;
  }

  void close(Client& c) {
    if (!c.ws) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*c.ws).socket().close(ignored);
  }

  // Sends the request and waits for its "ack".
  asio::awaitable<bool> request(Client& c, const Frame& f) {
    c.requests[f.mid] = Answer::Waiting;
    send(c, *serialize_frame(f));
    bool answered = co_await until([&] { return c.requests[f.mid] != Answer::Waiting; });
    const bool ok = answered && c.requests[f.mid] == Answer::Ack;
    if (!ok) {
      std::fprintf(stderr, "storage_load: %s refused or unanswered\n",
                   std::string(frame_kind_name(f.kind)).c_str());
    }
    c.requests.erase(f.mid);
    co_return ok;
  }

  void send(Client& c, std::string text) {
    c.outbox.push_back(std::move(text));
    if (!c.writing) asio::co_spawn(io_, writer(c, c.ws.get()), asio::detached);
  }

  asio::awaitable<void> writer(Client& c, websocket::stream<beast::tcp_stream>* ws) {
    c.writing = true;
    while (!c.outbox.empty() && ws == c.ws.get()) {
      std::string text = std::move(c.outbox.front());
      c.outbox.pop_front();
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), nothrow);
      if (ec) break;
    }
    if (ws == c.ws.get()) c.writing = false;
  }

  void send_msg(Client& from, const Client& to, bool to_storage, const std::string& body) {
    Frame f = frame_with_route(new_frame(FrameKind::Msg), from.device_id,
                               to_storage ? "acct:" + to.account_id : to.device_id);
    f.payload = json::Value(body);
    f.store = to_storage;
    tracks_[f.mid] = Track{from.index, to.index, to_storage};
    ++unsettled_;
    ++unreceipted_;
    send(from, *serialize_frame(f));
  }

  asio::awaitable<void> reader(Client& c, websocket::stream<beast::tcp_stream>* ws) {
    ++c.readers;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, nothrow);
      if (ec) break;  // closed; a later connection has its own reader
      auto f = parse_frame(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (f) on_frame(c, *f);
    }
    --c.readers;
  }

  void on_frame(Client& c, const Frame& f) {
    if (f.kind == FrameKind::Msg) {
      auto t = tracks_.find(f.mid);
      if (t != tracks_.end() && t->second.recipient == c.index) ++t->second.received;
      Frame ack =
          frame_with_payload(new_frame(FrameKind::Ack),
                             ack_payload_to_json(AckPayload{f.mid, AckStatus::Delivered,
                                                            std::nullopt, std::nullopt, false}));
      send(c, *serialize_frame(ack));
      return;
    }
    if (!f.payload) return;
    const std::string ref = f.payload->get_string("ref_mid").value_or("");
    if (auto r = c.requests.find(ref); r != c.requests.end()) {
      r->second = f.kind == FrameKind::Ack ? Answer::Ack : Answer::Refused;
      return;
    }
    auto t = tracks_.find(ref);
    if (t == tracks_.end() || t->second.sender != c.index) return;
    const bool was_settled = t->second.settled(), was_receipted = t->second.receipted();
    outcome(t->second, f);
    if (!was_settled && t->second.settled()) --unsettled_;
    if (!was_receipted && t->second.receipted()) --unreceipted_;
  }

  static void outcome(Track& t, const Frame& f) {
    if (f.kind == FrameKind::Err) {
      if (f.payload->get_string("code") == std::optional<std::string>("E_STORED")) {
        t.stored = true;
      } else {
        t.refused = true;
      }
    } else if (f.kind == FrameKind::Ack &&
               f.payload->get_string("status") == std::optional<std::string>("delivered")) {
      t.delivered = true;
    }
  }

  Frame register_frame(const Client& c) {
    RegisterPayload p;
    p.account_id = c.account_id;
    p.nickname_hash = "0123456789abcdef";
    p.ik = b64(c.ik.public_key);
    Key32 spk = x25519_public_of(seed_of(c.index, 3));
    p.ikdh = b64(spk);
    p.spk = b64(spk);
    p.spk_sig = b64(c.ik.sign(spk));
    std::string ek = b64(c.device.public_key);
    p.devices = {DeviceEntry{c.device_id, ek,
                             b64(c.ik.sign(crypto::view_of(device_signed_text(c.device_id, ek))))}};
    return frame_with_payload(new_frame(FrameKind::Register), register_payload_to_json(p));
  }

  Frame auth_frame(Client& c) {
    AuthPayload a;
    a.device_id = c.device_id;
    // The nonce holds ts, so each authentication of a device needs a ts of its own.
    a.ts = std::max(now_ms(), c.last_auth_ts + 1);
    c.last_auth_ts = a.ts;
    a.nonce = auth_nonce(a.ts, a.device_id);
    a.sig = b64(c.device.sign(crypto::view_of(auth_signed_text(fp_, a.ts, a.nonce))));
    return frame_with_payload(new_frame(FrameKind::Auth), auth_payload_to_json(a));
  }

  asio::io_context& io_;
  std::uint16_t port_;
  std::string fp_;
  std::weak_ptr<relay::NodeState> node_;
  Options o_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::unordered_map<std::string, Track> tracks_;
  std::size_t unsettled_ = 0, unreceipted_ = 0;
  Tally total_;
  int rounds_ = 0;
  double seconds_ = 0;
  std::size_t rss_start_ = 0, rss_end_ = 0;
  double next_report_ = 10;
};

// Runs the check against a fresh node in this process and prints its figures; the exit status
// is 1 when any frame was lost or duplicated.
inline int run(Options o) {
  asio::io_context node_io;
  auto work = asio::make_work_guard(node_io);
  auto node = relay::start_node(node_io.get_executor(), 0, {}, "127.0.0.1");
  if (!node) {
    std::fprintf(stderr, "node: %s\n", node.error().c_str());
    return 1;
  }
  std::vector<std::thread> node_threads;
  for (int i = 0; i < 4; ++i) node_threads.emplace_back([&] { node_io.run(); });

  asio::io_context io;
  Run r(io, node->port, node->node_fp, node->state, o);
  bool completed = false;
  asio::co_spawn(io, r.main(), [&](std::exception_ptr, bool ok) { completed = ok; });
  io.run();
  node_io.stop();
  for (auto& t : node_threads) t.join();

  const Tally& t = r.tally();
  std::printf(
      "storage: %d clients, %d rounds in %.1f s: sent=%llu received_once=%llu refused=%llu "
      "stored=%llu duplicated=%llu receipts_missing=%llu\n",
      o.clients, r.rounds(), r.seconds(), static_cast<unsigned long long>(t.sent),
      static_cast<unsigned long long>(t.ok), static_cast<unsigned long long>(t.refused),
      static_cast<unsigned long long>(t.stored), static_cast<unsigned long long>(t.duplicated),
      static_cast<unsigned long long>(t.receipts_missing));
  std::printf("lost=%llu\n", static_cast<unsigned long long>(t.lost));
  if (o.soak) {
    std::printf("memory: rss_start_kib=%zu rss_end_kib=%zu (after %llu frames)\n",
                r.rss_start_kib(), r.rss_end_kib(), static_cast<unsigned long long>(t.sent));
  }
  std::fflush(stdout);
  const bool sound = completed && t.lost == 0 && t.duplicated == 0 && t.receipts_missing == 0;
  return sound ? 0 : 1;
}

}  // namespace storage_load
