// Direct file transfer over loopback, alone in a network namespace that holds only "lo":
// the time from the offer to the open channel and the throughput of a 64 MiB file through our
// sessions (from the first chunk until the receiver has checked, flushed and renamed the file
// and reported it), beside the same bytes over a bare webrtcbin pair (our thin wrapper only,
// no protocol, no files; until the last byte arrived) and over plain loopback TCP.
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

#include "app/rtc/file_protocol.hpp"
#include "app/rtc/gst_peer.hpp"
#include "core/crypto/crypto.hpp"
#include "tests/support/loopback_namespace.hpp"
#include "tests/support/transfer_pair.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qv;

constexpr std::uint64_t kSize = 64ull << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct PairFigures {
  double open_s = 0;     // offer made until both ends open
  double mib_per_s = 0;  // first send until the last byte arrived
};

// Two webrtcbin peers and one channel, 16 KiB binary messages paced on the buffered amount
// as our sender paces, nothing else.
PairFigures bare_pair(const rtc::PeerFactory& factory) {
  PairFigures f;
  auto a = factory().value(), b = factory().value();
  auto ch = a->create_data_channel("bare").value();
  std::promise<void> a_open, b_open, all_in, gathered_a, gathered_b, set_done;
  std::shared_ptr<rtc::DataChannel> remote;
  std::atomic<std::uint64_t> got{0};
  ch->on_open([&] { a_open.set_value(); });
  b->on_data_channel([&](std::shared_ptr<rtc::DataChannel> dc) {
    remote = dc;
    dc->on_message([&](bool, std::span<const std::uint8_t> d) {
      if ((got += d.size()) == kSize) all_in.set_value();
    });
    dc->on_open([&] { b_open.set_value(); });
  });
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
  a->on_gathering_complete([&] { gathered_a.set_value(); });
  wait_set([&](auto cb) { a->set_local_description(offer, cb); });
  gathered_a.get_future().wait();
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
    ch->send_binary(Bytes(chunk.begin(), chunk.end())).value();
  }
  all_in.get_future().wait();
  f.mib_per_s = kSize / kMiB / seconds_since(sending);
  a->close();
  b->close();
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
  for (std::uint64_t sent = 0; sent < kSize;) {
    ssize_t n = ::write(c, chunk.data(), chunk.size());
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  reader.join();
  double rate = kSize / kMiB / seconds_since(start);
  ::close(c);
  ::close(listener);
  return rate;
}

}  // namespace

int main() {
  if (auto why = testing::enter_loopback_namespace(); !why.empty()) {
    std::printf("rtc_transfer: skipped, no loopback-only namespace (%s)\n", why.c_str());
    return 0;
  }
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

  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  auto factory = rtc::gst_peer_factory({.loopback_candidates = true});

  std::vector<double> ours_open, ours_rate, bare_open, bare_rate, tcp_rate;
  for (int i = 0; i < kRuns; ++i) {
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
    std::printf("run %d: ours %.1f MiB/s (offer to first chunk %.0f ms), bare pair %.1f MiB/s "
                "(offer to open %.0f ms), TCP %.0f MiB/s\n",
                i + 1, ours_rate.back(), ours_open.back() * 1e3, bare_rate.back(),
                bare_open.back() * 1e3, tcp_rate.back());
  }
  double ours = median(ours_rate), bare = median(bare_rate), tcp = median(tcp_rate);
  std::printf("\n64 MiB, median of %d runs\n", kRuns);
  std::printf("  our transfer:      %7.1f MiB/s   offer to first chunk %6.0f ms (answer, open, ready)\n",
              ours, median(ours_open) * 1e3);
  std::printf("  bare webrtcbin:    %7.1f MiB/s   offer to open        %6.0f ms\n", bare,
              median(bare_open) * 1e3);
  std::printf("  loopback TCP:      %7.1f MiB/s\n", tcp);
  std::printf("  ours / bare pair:  %7.2f\n", ours / bare);
  std::printf("  ours / TCP:        %7.3f\n", ours / tcp);

  guard.reset();
  for (auto& t : threads) t.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
