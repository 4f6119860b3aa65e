// Direct file transfer over loopback, alone in a network namespace that holds only "lo".
// Between two whole back ends (a home node on 127.0.0.1, two headless back ends that have
// added each other and exchanged a text): the time from send_file to the open channel (its
// first chunk handed over) and the throughput of a 64 MiB file from the send_file call until
// the receiver's "received" event. Beside it the same file through our two sessions alone (no
// node, no back end: from the first chunk until the receiver has checked, flushed and renamed
// the file), through a bare webrtcbin pair (our thin wrapper only, no protocol, no files; until
// the last byte arrived) and over plain loopback TCP. The threads and descriptors that the
// process holds before the runs and after each one show whether transfers leave any behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "app/backend/headless.hpp"
#include "app/messaging/event_builders.hpp"
#include "app/messaging/file_protocol.hpp"
#include "app/state/local_store.hpp"
#include "app/transfer/file_events.hpp"
#include "app/transfer/gst_peer.hpp"
#include "bench/local_node.hpp"
#include "bench/timing.hpp"
#include "core/crypto/crypto.hpp"
#include "core/identity/keys.hpp"
#include "relay/server.hpp"
#include "tests/support/loopback_namespace.hpp"
#include "tests/support/process_held.hpp"
#include "tests/support/transfer_pair.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qv;

// Must stay a multiple of rtc::FILE_CHUNK_SIZE: bare_pair sends whole chunks and waits for the
// received count to equal this size exactly, so 64 MiB in 16 KiB messages is 4096 sends with
// nothing left over.
constexpr std::uint64_t kSize = 64ull << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's values in run order. Five values give index 2: 90,
// 110, 100, 95, 105 sort to 90, 95, 100, 105, 110 and yield 100. An even count would give the
// upper of the two middle values, and v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// back_end_transfer fills the same two fields over other spans: both of its clocks start at the
// send_file call, so its rate also pays for opening the channel.
struct PairFigures {
  double open_s = 0;     // offer made until both ends open
  double mib_per_s = 0;  // first send until the last byte arrived
};

// Two webrtcbin peers and one channel, 16 KiB binary messages paced on the buffered amount
// as our sender paces, nothing else.
PairFigures bare_pair(const rtc::PeerFactory& factory) {
  PairFigures f;
  auto a = factory().value(), b = factory().value();
  // The channel has to exist before the offer is created, since an offer describes only what the
  // peer already has; without it nothing would be negotiated for data.
  auto ch = a->create_data_channel("bare").value();
  std::promise<void> a_open, b_open, all_in, gathered_a, gathered_b, set_done;
  std::shared_ptr<rtc::DataChannel> remote;
  std::atomic<std::uint64_t> got{0};
  ch->on_open([&] { a_open.set_value(); });
  b->on_data_channel([&](std::shared_ptr<rtc::DataChannel> dc) {
    // This copy keeps the receiving channel alive after the callback returns, until the function
    // ends.
    remote = dc;
    dc->on_message([&](bool, std::span<const std::uint8_t> d) {
      // The atomic += yields the new total, so exactly one message sees it reach kSize and the
      // promise is set once.
      if ((got += d.size()) == kSize) all_in.set_value();
    });
    dc->on_open([&] { b_open.set_value(); });
  });
  // Turns a callback-style call into a blocking one. The callback writes to a promise on this
  // stack frame, which holds because get() does not return before the callback has set it.
  auto wait_made = [](auto call) {
    std::promise<rtc::RtcResult<rtc::SessionDescription>> p;
    call([&](rtc::RtcResult<rtc::SessionDescription> r) { p.set_value(std::move(r)); });
    return p.get_future().get().value();
  };
  auto wait_set = [](auto call) {
    std::promise<void> p;
    call([&](rtc::RtcResult<void>) { p.set_value(); });
    p.get_future().wait();
  };
  auto start = Clock::now();
  auto offer = wait_made([&](auto cb) { a->create_offer(cb); });
  // Setting the local description is what starts candidate gathering, so the handler is installed
  // first; otherwise a quick gathering could finish unnoticed and the wait below would never end.
  a->on_gathering_complete([&] { gathered_a.set_value(); });
  wait_set([&](auto cb) { a->set_local_description(offer, cb); });
  gathered_a.get_future().wait();
  // The description is read back from the peer only after gathering, so it already carries the
  // candidates and none are passed separately. The open time therefore includes the full gathering
  // of both ends, one after the other.
  wait_set([&](auto cb) { b->set_remote_description(*a->local_description(), cb); });
  auto answer = wait_made([&](auto cb) { b->create_answer(cb); });
  b->on_gathering_complete([&] { gathered_b.set_value(); });
  wait_set([&](auto cb) { b->set_local_description(answer, cb); });
  gathered_b.get_future().wait();
  wait_set([&](auto cb) { a->set_remote_description(*b->local_description(), cb); });
  a_open.get_future().wait();
  b_open.get_future().wait();
  f.open_s = seconds_since(start);

  std::vector<std::uint8_t> chunk(rtc::FILE_CHUNK_SIZE);
  crypto::random_bytes(chunk);
  auto sending = Clock::now();
  for (std::uint64_t sent = 0; sent < kSize; sent += chunk.size()) {
    while (ch->buffered_amount() > (1u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Each message gets its own copy of the chunk, and that copying is part of the measured rate.
    // As the buffer is checked before each send, it can exceed 1 MiB by at most about one chunk.
    ch->send_binary(Bytes(chunk.begin(), chunk.end())).value();
  }
  all_in.get_future().wait();
  // kSize / kMiB is 64.0, so a transfer of 0.5 s gives 128 MiB/s.
  f.mib_per_s = kSize / kMiB / seconds_since(sending);
  a->close();
  b->close();
  return f;
}

using qv::testing::Held;
using qv::testing::held_now;

using Node = qv::bench::LocalNode;

struct Side {
  std::unique_ptr<Headless> back;
  std::string account;
  Answer call(std::string_view name, json::Value args) { return back->invoke(name, std::move(args)); }
  // Waits for a file event of this one transfer: end = false matches an event without a "state"
  // field, which is progress, and end = true matches one that has it, whatever the outcome.
  // Callers must therefore check the state themselves; nullopt means that 120 seconds passed
  // without a match.
  std::optional<json::Value> wait_file_event(const std::string& mid, bool end) {
    auto e = back->wait_event(
        [&](const std::string& n, const json::Value& v) {
          return n == rtc::kFileEvent && v.get_string("mid") == mid && v.get_string("state").has_value() == end;
        },
        std::chrono::seconds(120));
    if (!e) return std::nullopt;
    return e->second;
  }
};

// The fill byte becomes the whole 32-byte seed and so decides the identity; two sides need
// different values or they would share one account. The store is opened under that seed before
// connect_node is called.
Side make_side(const fs::path& dir, std::uint8_t fill, const Node& node) {
  Settings settings;
  settings.route_probe_address = "127.0.0.1";
  settings.ice_loopback = true;
  Side s{std::make_unique<Headless>(dir, settings), ""};
  Key32 seed;
  seed.fill(fill);
  bench::check(db::open_local_store(s.back->context().app, s.back->context().data_dir(), seed, "n", 1).ok(),
               "unlock");
  s.account = short_key_code(identity_from_seed(seed).value().ik());
  bench::check(s.call("connect_node", json::Value::object({{"url", node.url()}, {"expectedFp", nullptr}})).ok(),
               "connect");
  return s;
}

// Returns only once the receiver has reported this very mid, so an earlier message cannot satisfy
// the wait.
void exchange_text(Side& from, Side& to) {
  auto sent = from.call("send_text", json::Value::object({{"accountId", to.account}, {"text", "hi"}}));
  bench::check(sent.ok(), "send_text");
  const std::string mid = *sent->get_string("mid");
  bench::check(to.back
                   ->wait_event([&](const std::string& n, const json::Value& v) {
                     return n == events::kMessage && v.get_string("mid") == mid;
                   }, std::chrono::seconds(30))
                   .has_value(),
               "text arrived");
}

struct BackEnds {
  explicit BackEnds(const fs::path& root) : a(make_side(root / "a", 1, node)), b(make_side(root / "b", 2, node)) {
    bench::check(a.call("add_contact", json::Value::object({{"accountId", b.account}, {"nickname", ""}})).ok(), "add");
    bench::check(b.call("add_contact", json::Value::object({{"accountId", a.account}, {"nickname", ""}})).ok(), "add");
    // One text each way, each waited for, so that both directions have worked before any transfer
    // is timed.
    exchange_text(a, b);
    exchange_text(b, a);
  }
  // Declared before the sides because members are built in this order: make_side needs the node's
  // URL. Destruction runs in reverse, so both back ends go before the node they are connected to.
  Node node;
  Side a, b;
};

// send_file until the first chunk is handed over (the channel is open and the peer ready) and
// until the receiver reports the saved file.
PairFigures back_end_transfer(BackEnds& p, const fs::path& source) {
  PairFigures f;
  auto start = Clock::now();
  auto started = p.a.call("send_file", json::Value::object({{"accountId", p.b.account}, {"path", source.string()}}));
  bench::check(started.ok(), "send_file");
  const std::string mid = *started->get_string("mid");
  bench::check(p.a.wait_file_event(mid, false).has_value(), "first chunk");
  f.open_s = seconds_since(start);
  auto got = p.b.wait_file_event(mid, true);
  // Taken before waiting for the sender's own end event, so that a late report there does not
  // lower the rate.
  const double total = seconds_since(start);
  auto sent = p.a.wait_file_event(mid, true);
  if (!got || got->get_string("state") != "received" || !sent || sent->get_string("state") != "sent") {
    std::printf("back-end transfer failed: %s %s\n", got ? got->to_json().c_str() : "no end event",
                sent ? sent->to_json().c_str() : "no end event");
    // _Exit neither flushes stdio nor runs destructors, so the message would be lost without this
    // when stdout is a pipe or a file.
    std::fflush(stdout);
    std::_Exit(1);
  }
  // Opening counts here: 0.5 s to open and 1.5 s of data give 64 / 2 = 32 MiB/s.
  f.mib_per_s = kSize / kMiB / total;
  // Dropping the received copy keeps five runs from piling up 320 MiB on this path.
  fs::remove(*got->get_string("path"));
  return f;
}

double tcp_mib_per_s() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket is already listening, so the connect below can complete from the backlog even if
  // this thread has not reached accept yet.
  std::thread reader([listener] {
    int s = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    std::uint64_t got = 0;
    while (got < kSize) {
      ssize_t n = ::read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    ::close(s);
  });
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<char> chunk(rtc::FILE_CHUNK_SIZE, 'x');
  auto start = Clock::now();
  // Advances by what write really took. A short write needs no offset into the chunk, as all its
  // bytes are the same.
  for (std::uint64_t sent = 0; sent < kSize;) {
    ssize_t n = ::write(c, chunk.data(), chunk.size());
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  // Joining before reading the clock makes the time run until the reader has drained the data, not
  // just until the last write fitted into a socket buffer.
  reader.join();
  double rate = kSize / kMiB / seconds_since(start);
  ::close(c);
  ::close(listener);
  return rate;
}

}  // namespace

int main() {
  // A network namespace belongs to the calling thread and is inherited by threads started later,
  // so this comes before any thread or socket exists. A refusal ends with status 0, a skip and not
  // a failure.
  if (auto why = testing::enter_loopback_namespace(); !why.empty()) {
    std::printf("rtc_transfer: skipped, no loopback-only namespace (%s)\n", why.c_str());
    return 0;
  }
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/qv-bench-rtc-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;
  {
    std::ofstream out(root / "source", std::ios::binary);
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t i = 0; i < kSize; i += buf.size()) {
      crypto::random_bytes(buf);
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    }
  }

  {
    std::ifstream load("/proc/loadavg");
    std::string one, five;
    load >> one >> five;
    std::printf("load average %s %s on %u cores\n", one.c_str(), five.c_str(), std::thread::hardware_concurrency());
  }

  boost::asio::io_context ioc;
  // Without the guard, run() would return as soon as the context had no work, and the three
  // threads would be gone before the first transfer.
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  auto factory = rtc::gst_peer_factory({.loopback_candidates = true});
  std::optional<BackEnds> back_ends;
  back_ends.emplace(root / "backends");

  std::vector<double> ends_open, ends_rate, ours_open, ours_rate, bare_open, bare_rate, tcp_rate;
  // Entry 0 is the state before the runs, with the back ends already up, so held[i] is the state
  // after run i and the vector ends with kRuns + 1 entries.
  std::vector<Held> held{held_now()};
  for (int i = 0; i < kRuns; ++i) {
    // Each run measures the four routes in turn, so a slow spell of the machine touches all of
    // them and not the five runs of one.
    auto ends = back_end_transfer(*back_ends, root / "source");
    ends_open.push_back(ends.open_s);
    ends_rate.push_back(ends.mib_per_s);
    auto run = testing::run_transfer(ioc, factory, root / "source", root / "downloads",
                                     "bench-" + std::to_string(i), "source.bin");
    if (!run.sent.ok() || run.event.get_string("state") != "received") {
      std::printf("transfer failed: %s %s\n", run.sent.ok() ? "" : run.sent.error().c_str(),
                  run.event.to_json().c_str());
      std::fflush(stdout);
      std::_Exit(1);
    }
    ours_open.push_back(run.offer_to_first_chunk_s);
    ours_rate.push_back(kSize / kMiB / run.first_chunk_to_saved_s);
    fs::remove(*run.event.get_string("path"));
    auto bare = bare_pair(factory);
    bare_open.push_back(bare.open_s);
    bare_rate.push_back(bare.mib_per_s);
    tcp_rate.push_back(tcp_mib_per_s());
    held.push_back(held_now());
    std::printf("run %d: back ends %.1f MiB/s (open %.0f ms), sessions %.1f MiB/s (open %.0f ms), "
                "bare pair %.1f MiB/s (open %.0f ms), TCP %.0f MiB/s; %zu threads, %zu descriptors\n",
                i + 1, ends_rate.back(), ends_open.back() * 1e3, ours_rate.back(), ours_open.back() * 1e3,
                bare_rate.back(), bare_open.back() * 1e3, tcp_rate.back(), held.back().threads, held.back().fds);
  }
  // The ratios printed below divide these medians, and are not medians of per-run ratios: 40
  // against 80 MiB/s prints 0.50.
  const double ends = median(ends_rate), ours = median(ours_rate), bare = median(bare_rate),
               tcp = median(tcp_rate);
  std::printf("\n64 MiB, median of %d runs\n", kRuns);
  std::printf("  two back ends:     %7.1f MiB/s   send_file to open channel %6.0f ms (offer through the node,\n"
              "                                     answer, connect, ready); rate from send_file to \"received\"\n",
              ends, median(ends_open) * 1e3);
  std::printf("  our sessions only: %7.1f MiB/s   offer to first chunk      %6.0f ms; rate from the first chunk\n",
              ours, median(ours_open) * 1e3);
  std::printf("  bare webrtcbin:    %7.1f MiB/s   offer to open             %6.0f ms\n", bare,
              median(bare_open) * 1e3);
  std::printf("  loopback TCP:      %7.1f MiB/s\n", tcp);
  std::printf("  back ends / bare pair: %6.2f   (sessions / bare pair %.2f)\n", ends / bare, ours / bare);
  std::printf("  back ends / TCP:       %6.3f\n", ends / tcp);
  // The first run starts what GStreamer keeps for the whole process; growth after it would be
  // a leak.
  std::printf("  threads     before %zu, after run 1 %zu, after run %d %zu\n", held.front().threads,
              held[1].threads, kRuns, held.back().threads);
  std::printf("  descriptors before %zu, after run 1 %zu, after run %d %zu\n", held.front().fds, held[1].fds,
              kRuns, held.back().fds);

  // The back ends go first, while the context's threads still run. Only then is the guard
  // released, since the joins would otherwise wait forever, and the directory is removed last,
  // when nothing uses its files.
  back_ends.reset();
  guard.reset();
  for (auto& t : threads) t.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
