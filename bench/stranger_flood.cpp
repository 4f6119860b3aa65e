// Strangers flooding one person on the home node: N fresh accounts (light WebSocket clients on
// 127.0.0.1) each send T first texts of about 1 kB, sealed to the person's bundle, to a real
// back end, while its contact, a second real back end, sends it a text every 2 s. Figures: how
// long the flood took and what the node answered the strangers, how often the flooded one was
// cut off (the aim: never), and how many of the contact's texts were shown and how late (the
// aim: all of them; the latest one's lateness is printed).
//
//   bench_stranger_flood [--strangers 1000] [--texts 55] [--seconds 44] [--storage 1]
// --storage 1: the flooded one has turned on the node's storage, so what its queue refuses is
// stored (up to the store's bound) instead of answered E_OFFLINE.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/headless.hpp"
#include "app/state/local_store.hpp"
#include "bench/local_node.hpp"
#include "bench/timing.hpp"
#include "tests/support/stranger_flood.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using json::Value;
using qv::bench::check;
using qv::bench::Clock;
using qv::bench::ms_since;

struct Side {
  std::unique_ptr<Headless> back;
  std::string account;
  Identity identity;
  Answer call(std::string_view name, Value args = Value::object()) {
    return back->invoke(name, std::move(args));
  }
};

Side make_side(const fs::path& dir, std::uint8_t fill, const bench::LocalNode& node) {
  Key32 seed;
  seed.fill(fill);
  Side s{std::make_unique<Headless>(dir), "", std::move(identity_from_seed(seed)).value()};
  s.account = short_key_code(s.identity.ik());
  check(db::open_local_store(s.back->context().app, dir, seed, "n", 1).ok(), "unlock");
  check(s.call("connect_node", Value::object({{"url", node.url()}, {"expectedFp", nullptr}})).ok(),
        "connect");
  return s;
}

bool shown(Side& s, const std::string& body, std::chrono::seconds limit) {
  return s.back
      ->wait_event(
          [&](const std::string& n, const Value& v) {
            return n == "evt://message" && v.get_string("body") == body;
          },
          limit)
      .has_value();
}

}  // namespace

int main(int argc, char** argv) {
  int strangers = 1000, texts = 55, seconds = 44;
  bool storage = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--strangers") strangers = std::max(1, v);
    if (a == "--texts") texts = std::max(1, v);
    if (a == "--seconds") seconds = std::max(2, v);
    if (a == "--storage") storage = v != 0;
  }
  char tmpl[] = "/tmp/qv-bench-flood-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "temp folder");
  const fs::path root = tmpl;
  {
    bench::LocalNode node;
    Side victim = make_side(root / "victim", 0x31, node);
    Side contact = make_side(root / "contact", 0x32, node);
    if (storage)
      check(victim.call("store_enable", Value::object({{"enabled", true}})).ok(), "storage");
    check(contact
              .call("add_contact", Value::object({{"accountId", victim.account}, {"nickname", ""}}))
              .ok(),
          "add");
    check(contact.call("send_text", Value::object({{"accountId", victim.account}, {"text", "hi"}}))
              .ok(),
          "send");
    check(shown(victim, "hi", std::chrono::seconds(30)), "first text");
    check(victim
              .call("rename_contact",
                    Value::object({{"accountId", contact.account}, {"nickname", "C"}}))
              .ok(),
          "keep");
    check(
        victim.call("send_text", Value::object({{"accountId", contact.account}, {"text", "hello"}}))
            .ok(),
        "answer");
    check(shown(contact, "hello", std::chrono::seconds(30)), "answer shown");

    auto t0 = Clock::now();
    const PrekeyBundle bundle = flood::bundle_of(victim.identity);
    std::vector<flood::Stranger> list;
    for (int i = 0; i < strangers; ++i)
      list.push_back(
          flood::make_stranger(static_cast<std::uint32_t>(i), bundle, victim.account, texts, 1000));
    std::printf("%d strangers x %d texts of 1000 chars sealed in %.0f ms\n", strangers, texts,
                ms_since(t0));

    // The latest moment each of the contact's texts was first seen shown, polled.
    std::mutex seen_mutex;
    std::map<std::string, Clock::time_point> seen;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      std::size_t next = 0;
      for (bool last_round = false; !last_round;) {
        last_round = !watching;
        auto events = victim.back->events();
        for (; next < events.size(); ++next) {
          const auto& [name, v] = events[next];
          if (name != "evt://message") continue;
          if (auto body = v.get_string("body")) {
            std::lock_guard lock(seen_mutex);
            seen.emplace(*body, Clock::now());
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });

    flood::StrangerFlood flood(node.port, node.fp, std::move(list));
    const auto flood_start = Clock::now();
    flood.start();
    std::vector<std::pair<std::string, Clock::time_point>> sent;
    double flood_ms = -1;
    for (int i = 0; i * 2 < seconds; ++i) {
      std::this_thread::sleep_until(flood_start + std::chrono::seconds(2 * i));
      const std::string body = "contact text " + std::to_string(i);
      auto r =
          contact.call("send_text", Value::object({{"accountId", victim.account}, {"text", body}}));
      if (r.ok()) sent.emplace_back(body, Clock::now());
      if (flood_ms < 0 && flood.tally().finished.load() + flood.tally().failed.load() == strangers)
        flood_ms = ms_since(flood_start);
    }
    // What is not shown 30 s after the last send counts as lost.
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    for (const auto& [body, at] : sent) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(give_up - Clock::now());
      if (left.count() <= 0 || !shown(victim, body, left)) break;
    }
    watching = false;
    watcher.join();

    const auto& t = flood.tally();
    std::printf(
        "flood: %d ready, %d failed, %ld texts sent (%s)\n", t.ready.load(), t.failed.load(),
        t.sent.load(),
        flood_ms < 0
            ? "still sending when the contact stopped"
            : ("all sent within " + std::to_string(static_cast<long>(flood_ms)) + " ms").c_str());
    std::printf(
        "node answered the strangers: %ld delivered, %ld E_OFFLINE, %ld E_STORED, %ld other\n",
        t.delivered.load(), t.offline.load(), t.stored.load(), t.other_errors.load());
    std::size_t cut = 0;
    for (const auto& [name, v] : victim.back->events())
      if (name == "evt://conn" && v.get_bool("online") == false) ++cut;
    std::printf("flooded one cut off: %zu times (aim: 0)\n", cut);
    std::size_t shown_count = 0;
    double worst = 0, last = -1;
    {
      std::lock_guard lock(seen_mutex);
      for (const auto& [body, at] : sent) {
        auto it = seen.find(body);
        last = -1;
        if (it == seen.end()) continue;
        ++shown_count;
        last = std::chrono::duration<double, std::milli>(it->second - at).count();
        worst = std::max(worst, last);
      }
    }
    std::printf("contact's texts shown: %zu of %zu (aim: all); the slowest %.0f ms late\n",
                shown_count, sent.size(), worst);
    if (last >= 0) {
      std::printf("the latest one sent was shown %.0f ms after it was sent\n", last);
    } else {
      std::printf("the latest one sent was never shown\n");
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
