// Two back ends through a home node on loopback: send_text to "delivered" latency with small
// and large stores, the rate of ten pairs at once against one, and a burst of incoming
// messages into a large store; beside them the node's own round trip and one bare save, the
// whole-image saves each side makes per text, the lookup of a contact's queued texts and the
// opening of a conversation.
// "--quick" uses small sizes (a smoke run).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "app/backend/headless.hpp"
#include "app/node/relay_client.hpp"
#include "app/state/local_store.hpp"
#include "app/store/rows.hpp"
#include "app/store/seal.hpp"
#include "core/identity/keys.hpp"
#include "relay/server.hpp"

#include "bench/local_node.hpp"
#include "bench/timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using qv::bench::Clock;
using namespace qv;
using json::Value;

using qv::bench::check;
using qv::bench::ms_since;

using Node = qv::bench::LocalNode;

struct Side {
  std::unique_ptr<Headless> back;
  std::string account;
  Answer call(std::string_view name, Value args = Value::object()) {
    return back->invoke(name, std::move(args));
  }
  Context& ctx() { return back->context(); }
};

Side make_side(const fs::path& dir, std::uint8_t fill, const Node& node) {
  Side s{std::make_unique<Headless>(dir), ""};
  Key32 seed;
  seed.fill(fill);
  check(db::open_local_store(s.ctx().app, s.ctx().data_dir(), seed, "n", 1).ok(), "unlock");
  s.account = short_key_code(identity_from_seed(seed).value().ik());
  check(s.call("connect_node", Value::object({{"url", node.url()}, {"expectedFp", nullptr}})).ok(),
        "connect");
  return s;
}

// Puts n sealed messages into the side's store (one transaction) and saves it.
void prefill(Side& s, const std::string& peer, std::size_t n) {
  App& app = s.ctx().app;
  std::lock_guard a(app.unlocked_identity.mutex);
  std::lock_guard b(app.db.mutex);
  auto& c = app.db.value->connection;
  auto key = app.unlocked_identity.value->db_key.span();
  const std::string body(200, 'x');
  check(c.exec("BEGIN").ok(), "begin");
  for (std::size_t i = 0; i < n; ++i)
    check(db::insert_message(*app.db.value, {"p" + std::to_string(i) + peer, "in", body, "read", i},
                             peer, key)
              .ok(),
          "prefill");
  check(c.exec("COMMIT").ok(), "commit");
  check(db::persist_store(*app.db.value).ok(), "save");
}

struct Pair {
  Side a, b;
};

Pair make_pair(const fs::path& root, int index, const Node& node, std::size_t stored) {
  Pair p{make_side(root / ("a" + std::to_string(index)), static_cast<std::uint8_t>(2 * index + 1), node),
         make_side(root / ("b" + std::to_string(index)), static_cast<std::uint8_t>(2 * index + 2), node)};
  check(p.a.call("add_contact", Value::object({{"accountId", p.b.account}, {"nickname", ""}})).ok(), "add");
  check(p.b.call("add_contact", Value::object({{"accountId", p.a.account}, {"nickname", ""}})).ok(), "add");
  if (stored) {
    prefill(p.a, p.b.account, stored);
    prefill(p.b, p.a.account, stored);
  }
  return p;
}

bool wait_delivered(Side& s, const std::string& mid) {
  return s.back
      ->wait_event(
          [&](const std::string& n, const Value& v) {
            return n == "evt://ack" && v.get_string("mid") == mid && v.get_string("state") == "delivered";
          },
          std::chrono::seconds(30))
      .has_value();
}

// send_text until its "delivered" arrives, `count` times.
std::vector<double> latencies(Pair& p, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto a = p.a.call("send_text", Value::object({{"accountId", p.b.account}, {"text", "ping"}}));
    check(a.ok(), "send_text");
    check(wait_delivered(p.a, *a->get_string("mid")), "delivered");
    out.push_back(ms_since(t0));
  }
  std::sort(out.begin(), out.end());
  return out;
}
double pct(const std::vector<double>& v, double q) {
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double node_round_trip_ms(Side& s, int count) {
  std::optional<RelayClient> client;
  {
    std::lock_guard lock(s.ctx().app.relay.mutex);
    client = **s.ctx().app.relay.value;
  }
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto hello = [](RelayClient c) -> asio::awaitable<bool> {
      std::vector<FrameKind> kinds{FrameKind::Hello};
      auto r = co_await relay_request(std::move(c), new_frame(FrameKind::Hello), std::move(kinds));
      co_return r.ok();
    };
    check(asio::co_spawn(s.ctx().io(), hello(*client), asio::use_future).get(), "hello");
    v.push_back(ms_since(t0));
  }
  std::sort(v.begin(), v.end());
  return pct(v, 0.5);
}

// The saves of the side's store that its message path has made so far.
std::uint64_t saves(Side& s) { return s.ctx().saver().saves_written(); }

// The queued outgoing texts of the side's conversation with peer, looked up as a contact's
// online edge does, with 5 of them queued among what the conversation holds; the median.
double queued_lookup_ms(Side& s, const std::string& peer, int count) {
  App& app = s.ctx().app;
  std::lock_guard a(app.unlocked_identity.mutex);
  std::lock_guard b(app.db.mutex);
  auto key = app.unlocked_identity.value->db_key.span();
  constexpr std::size_t kQueued = 5;
  for (std::size_t i = 0; i < kQueued; ++i)
    check(db::insert_message(*app.db.value, {"q" + std::to_string(i), "out", "queued", "queued", i},
                             peer, key)
              .ok(),
          "queue");
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto rows = db::queued_out_messages(*app.db.value, peer, key);
    v.push_back(ms_since(t0));
    check(rows.ok() && rows->size() == kQueued, "queued lookup");
  }
  std::sort(v.begin(), v.end());
  return pct(v, 0.5);
}

// open_chat of a conversation that holds what the side stores, as the page asks for it when
// the user clicks it; the median.
double open_chat_ms(Side& s, const std::string& peer, int count) {
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    check(s.call("open_chat", Value::object({{"accountId", peer}})).ok(), "open_chat");
    v.push_back(ms_since(t0));
  }
  std::sort(v.begin(), v.end());
  return pct(v, 0.5);
}

// One save of the whole image (a compaction), which a change no longer pays.
double bare_save_ms(Side& s, int count) {
  App& app = s.ctx().app;
  std::lock_guard lock(app.db.mutex);
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto image = db::take_image(*app.db.value, db::Compact::now);
    check(image.ok() && db::write_image(std::move(*image)).ok(), "bare save");
  }
  return ms_since(t0) / count;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const std::size_t small = quick ? 100 : 1000, large = quick ? 2000 : 100000;
  const int samples = quick ? 20 : 100, per_pair = quick ? 10 : 50, burst = quick ? 100 : 1000;
  char tmpl[] = "/tmp/qv-bench-flow-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "temp folder");
  const fs::path root = tmpl;
  {
    Node node;
    double p50_small = 0, p50_large = 0, rtt_large = 0;
    for (std::size_t stored : {small, large}) {
      Pair p = make_pair(root / ("lat" + std::to_string(stored)), 0, node, stored);
      latencies(p, 3);  // warm up
      const std::uint64_t sa = saves(p.a), sb = saves(p.b);
      auto v = latencies(p, samples);
      const double per_a = static_cast<double>(saves(p.a) - sa) / samples,
                   per_b = static_cast<double>(saves(p.b) - sb) / samples;
      const double rtt = node_round_trip_ms(p.a, 20), save = bare_save_ms(p.b, 3);
      std::printf(
          "(a) store %zu msgs: send_text->delivered p50 %.1f ms p99 %.1f ms | node round trip %.2f ms, "
          "bare save %.1f ms, aim p50 <= %.1f ms | store saves per text: sender %.2f, "
          "receiver %.2f (aim 1 each)\n",
          stored, pct(v, 0.5), pct(v, 0.99), rtt, save, rtt + 2 * save, per_a, per_b);
      std::printf(
          "(a) store %zu msgs: queued-text lookup of one contact %.3f ms (aim < 1 ms at %zu)\n",
          stored, queued_lookup_ms(p.a, p.b.account, 20), large);
      std::printf("(a) store %zu msgs: open_chat of that conversation %.1f ms (aim < 300 ms at %zu)\n",
                  stored, open_chat_ms(p.b, p.a.account, 5), large);
      (stored == small ? p50_small : p50_large) = pct(v, 0.5);
      if (stored == large) rtt_large = rtt;
    }
    std::printf("(a) p50 at %zu msgs is %.2fx that at %zu (aim <= 1.5x) and %.1f ms over the node's "
                "round trip (aim <= 3 ms)\n",
                large, p50_large / p50_small, small, p50_large - rtt_large);

    auto rate = [&](int pairs) {
      std::vector<Pair> ps;
      for (int i = 0; i < pairs; ++i) ps.push_back(make_pair(root / ("rate" + std::to_string(pairs)), i, node, small));
      auto t0 = Clock::now();
      std::vector<std::thread> ts;
      for (auto& p : ps) ts.emplace_back([&p, per_pair] { latencies(p, per_pair); });
      for (auto& t : ts) t.join();
      return pairs * per_pair / (ms_since(t0) / 1000.0);
    };
    const double one = rate(1), ten = rate(10);
    std::printf("(a) rate: one pair %.1f msg/s, ten pairs %.1f msg/s (%.1fx, aim >= 5x)\n", one, ten,
                ten / one);

    // (b) a burst into a large store: every message stored and acknowledged.
    Pair p = make_pair(root / "burst", 0, node, 0);
    prefill(p.b, p.a.account, large);
    latencies(p, 2);
    auto t0 = Clock::now();
    std::vector<std::string> mids;
    for (int i = 0; i < burst; ++i) {
      auto a = p.a.call("send_text", Value::object({{"accountId", p.b.account}, {"text", "burst"}}));
      check(a.ok(), "send_text");
      mids.push_back(*a->get_string("mid"));
    }
    const double queued = ms_since(t0);
    for (const auto& m : mids) check(wait_delivered(p.a, m), "burst delivered");
    const double all = ms_since(t0);
    std::printf(
        "(b) burst of %d into a store of %zu msgs: all stored and acknowledged in %.0f ms (sent in %.0f ms) "
        "| bare save %.1f ms, aim < 1000 ms\n",
        burst, large, all, queued, bare_save_ms(p.b, 3));
  }
  fs::remove_all(root);
  return 0;
}
