// Real peer connections over loopback: files of several sizes arrive byte for byte, the
// process's memory does not grow with the file, and a receiver takes only what the header
// announced and never replaces a file that is there.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/messaging/file_protocol.hpp"
#include "app/transfer/gst_peer.hpp"
#include "core/crypto/crypto.hpp"
#include "netns/local_offer.hpp"
#include "netns/netns_env.hpp"
#include "support/transfer_pair.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// A runtime with a few worker threads, as the back end has.
class Runtime {
 public:
  // The work guard keeps run() from returning while nothing is queued, so the three workers stay
  // up between transfers. The threads start in the body, once every member they touch is built.
  Runtime() : guard_(ioc_.get_executor()) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // stop() makes run() return even when handlers are still pending, so the joins cannot wait on an
  // unfinished session. The joins must come before the members go: destroying a joinable
  // std::thread ends the process.
  ~Runtime() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& ioc() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

std::string sha256_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  // The last read comes up short and puts the stream in a failed state, but gcount() still gives
  // the bytes it got, so the tail is hashed before the loop ends. A 40000-byte file takes one
  // pass; an empty one hashes zero bytes.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // The digest is returned as 32 raw bytes, not hex. The explicit length matters, since a digest
  // may contain zero bytes.
  return std::string(reinterpret_cast<char*>(md), len);
}

void write_random_file(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint8_t> buf(1 << 16);
  // Size 0 skips the loop and leaves the empty file that opening the stream created. 64 MiB takes
  // 1024 rounds of 65536 bytes.
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    crypto::random_bytes(std::span(buf.data(), n));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Peak resident memory in KiB since the last reset.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The six characters of the label are cut off; stol then skips the blanks and stops at the unit.
  // A result of -1 means the line was not found.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  // Writing 5 here sets the process's peak resident size back to its current size. The flush
  // forces the write out, so a refusal by the kernel shows in the return value.
  out << "5";
  return static_cast<bool>(out.flush());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryTells = false;  // ASan's quarantine keeps every freed chunk
#else
constexpr bool kMemoryTells = true;
#endif

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qv-rtc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // With the error_code overload a failed removal does not throw, so cleanup cannot fail a test
    // that passed.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  Runtime rt_;
};

TEST_F(TransferTest, FilesArriveByteForByte) {
  QV_REQUIRE_NETNS();
  struct Case {
    std::uint64_t size;
    bool check_memory;
  };
  // With chunks of 16384 bytes, 40000 makes two full ones and a rest of 7232, while 64 MiB divides
  // evenly into 4096. Only the large case can tell buffering from streaming.
  const Case cases[] = {{0, false}, {40000, false}, {64ull << 20, true}};
  auto factory = rtc::gst_peer_factory({.loopback_candidates = true});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    fs::path source = root_ / ("source-" + std::to_string(n));
    write_random_file(source, c.size);
    std::string digest = sha256_file(source);
    // The increment comes after the source file has its name. From here on n is the number of
    // cases run so far, which the folder count at the end of the loop relies on.
    std::string mid = "0190e6a4-0000-7000-8000-00000000000" + std::to_string(n++);
    long before = 0;
    if (c.check_memory) {
      // The reset comes after the source is written and hashed, so that work does not count
      // towards the peak.
      ASSERT_TRUE(reset_peak_rss());
      before = peak_rss_kib();
    }
    auto run = run_transfer(rt_.ioc(), factory, source, root_ / "downloads", mid, "文件 (1).bin");
    ASSERT_TRUE(run.sent.ok()) << run.sent.error();
    ASSERT_EQ(run.event.get_string("state"), "received") << run.event.to_json();
    EXPECT_EQ(run.event.get_string("mid"), mid);
    // The space and both brackets each become an underscore, and the Chinese characters stay.
    EXPECT_EQ(run.event.get_string("name"), "文件__1_.bin");
    EXPECT_EQ(run.event.get_u64("size"), c.size);
    fs::path got = *run.event.get_string("path");
    EXPECT_EQ(got, root_ / "downloads" / (mid + "_文件__1_.bin"));
    EXPECT_EQ(fs::file_size(got), c.size);
    EXPECT_EQ(sha256_file(got), digest);
    EXPECT_EQ(run.progress_bytes, c.size);
    EXPECT_EQ(run.progress_calls, rtc::chunk_lengths(c.size).size());
    // Neither side holds the file: growth stays far below its size.
    if (c.check_memory && kMemoryTells) {
      // Sender and receiver share this process, so one bound covers both. Holding the file even
      // once would add 65536 KiB, well over the 24576 allowed.
      EXPECT_LT(peak_rss_kib() - before, 24 * 1024);
    }
    // Only the finished file is left in the downloads folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(root_ / "downloads")) ++entries;
    EXPECT_EQ(entries, static_cast<std::size_t>(n));
  }
}

// Two transfers at once share nothing: each gets its own connection, channel and file.
TEST_F(TransferTest, TwoTransfersAtOnce) {
  QV_REQUIRE_NETNS();
  auto factory = rtc::gst_peer_factory({.loopback_candidates = true});
  const std::uint64_t sizes[] = {1 << 20, 300000};
  TransferRun runs[2];
  std::string digests[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    fs::path source = root_ / ("source-" + std::to_string(i));
    write_random_file(source, sizes[i]);
    digests[i] = sha256_file(source);
    // i and source are copied because the loop changes or ends them while the thread runs. The
    // rest is captured by reference and outlives the threads, which are joined below. Each thread
    // writes only its own slot of runs, so no lock is needed.
    threads.emplace_back([&, i, source] {
      // Both transfers use one name and one folder; only the mid differs.
      runs[i] = run_transfer(rt_.ioc(), factory, source, root_ / "downloads", "mid-" + std::to_string(i), "same.bin");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runs[i].sent.ok()) << runs[i].sent.error();
    ASSERT_EQ(runs[i].event.get_string("state"), "received") << runs[i].event.to_json();
    EXPECT_EQ(sha256_file(*runs[i].event.get_string("path")), digests[i]);
  }
}


// A receiving session against a sender that the test drives by hand over a real peer
// connection: `script` runs on the sender's end of the channel once the receiver is ready.
json::Value receive_from_script(boost::asio::io_context& ioc, const rtc::PeerFactory& factory,
                                const fs::path& downloads, std::function<void(rtc::DataChannel&)> script) {
  namespace asio = boost::asio;
  using rtc::SignalPayload;
  using namespace std::chrono_literals;
  auto pc = factory().value();
  auto ch = pc->create_data_channel("file-script").value();
  struct Ready {
    std::once_flag once;
    std::promise<void> seen;
  };
  // The message handler shares ownership, so this state lives as long as the handler does. The
  // once_flag is there because setting a promise twice throws.
  auto ready = std::make_shared<Ready>();
  ch->on_message([ready](bool, std::span<const std::uint8_t> d) {
    if (rtc::is_peer_ready(d)) std::call_once(ready->once, [&] { ready->seen.set_value(); });
  });
  make_local_offer(*pc);

  auto [answer_tx, answer_rx] = rtc::make_mailbox<SignalPayload>(ioc.get_executor());
  auto event = std::make_shared<std::promise<json::Value>>();
  asio::co_spawn(ioc,
                 rtc::run_file_receive_session(factory, "PEER-TEST", rtc::signal_from_offer(*pc->local_description()),
                                               downloads, std::move(answer_tx),
                                               [event](json::Value p) { event->set_value(std::move(p)); }),
                 asio::detached);
  // The calling thread blocks here while the runtime's workers run the coroutine. An empty result
  // means no answer came within 30 seconds.
  auto answer = asio::co_spawn(
                    ioc,
                    [rx = std::move(answer_rx)]() mutable -> asio::awaitable<std::optional<SignalPayload>> {
                      auto [got, a] = co_await rx.receive(rtc::Clock::now() + 30s);
                      co_return a;
                    },
                    asio::use_future)
                    .get();
  EXPECT_TRUE(answer);
  if (!answer) return {};
  std::promise<void> remote_set;
  pc->set_remote_description(rtc::description_from_signal(*answer).value(),
                             [&](rtc::RtcResult<void>) { remote_set.set_value(); });
  // The callback refers to a local promise, so the function must not go on before it has been
  // called.
  remote_set.get_future().wait();
  EXPECT_EQ(ready->seen.get_future().wait_for(20s), std::future_status::ready);
  script(*ch);
  auto got = event->get_future();
  EXPECT_EQ(got.wait_for(30s), std::future_status::ready);
  pc->close();
  // get() would block on a promise that was never set, so a session that reported nothing yields a
  // default value instead.
  return got.wait_for(0s) == std::future_status::ready ? got.get() : json::Value();
}

// ASSERT_TRUE returns from this helper only; the calling script goes on after a failed send.
void send_text(rtc::DataChannel& ch, const std::string& text) { ASSERT_TRUE(ch.send_text(text).ok()); }
void send_bytes(rtc::DataChannel& ch, std::size_t n) { ASSERT_TRUE(ch.send_binary(Bytes(n, 'q')).ok()); }
std::string meta(const std::string& mid, const std::string& name, std::uint64_t size) {
  return rtc::serialize_file_header(rtc::file_meta(mid, name, size));
}

TEST_F(TransferTest, TheReceiverTakesOnlyWhatTheHeaderAnnounced) {
  QV_REQUIRE_NETNS();
  auto factory = rtc::gst_peer_factory({.loopback_candidates = true});
  auto ev = receive_from_script(rt_.ioc(), factory, root_ / "downloads", [](rtc::DataChannel& ch) {
    send_text(ch, meta("m-more", "more.bin", 1000));
    // The receiver may have closed the channel before the later ones go.
    for (int i = 0; i < 3; ++i) (void)ch.send_binary(Bytes(rtc::FILE_CHUNK_SIZE, 'q'));
  });
  // It ends at the first chunk, not when the completion that never comes is overdue.
  EXPECT_EQ(ev.to_json(),
            rtc::file_receive_error_payload("PEER-TEST", "文件校验失败：收到 16384 / 应收 1000", "m-more").to_json());
  // is_empty throws when the path does not exist, so this also requires that the receiver created
  // the folder.
  EXPECT_TRUE(fs::is_empty(root_ / "downloads"));
}

TEST_F(TransferTest, FilesArriveBesideWhatIsThere) {
  QV_REQUIRE_NETNS();
  auto factory = rtc::gst_peer_factory({.loopback_candidates = true});
  fs::create_directories(root_ / "downloads");
  // The temporary stream closes at the end of the statement, so the text is on disk before any
  // transfer starts. The name is what mid "m" and "a.txt" combine to.
  std::ofstream(root_ / "downloads" / "m_a.txt") << "mine";
  struct Case {
    std::string what, name, ext;
    std::string saved;  // empty: shortened, checked by its length and ending
  };
  // The long name is 296 + 4 = 300 characters, 302 with the "m_" prefix, so it cannot be stored
  // whole.
  const Case cases[] = {
      {"a name that exists", "a.txt", ".txt", "m_a (1).txt"},
      {"a name of 300 characters", std::string(296, 'n') + ".txt", ".txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ev = receive_from_script(rt_.ioc(), factory, root_ / "downloads", [&](rtc::DataChannel& ch) {
      send_text(ch, meta("m", c.name, 5));
      send_bytes(ch, 5);
      send_text(ch, rtc::serialize_file_header(rtc::file_done()));
    });
    ASSERT_EQ(ev.get_string("state"), "received") << ev.to_json();
    fs::path path = *ev.get_string("path");
    EXPECT_EQ(path.parent_path(), root_ / "downloads");
    const std::string saved = path.filename().string();
    if (!c.saved.empty()) {
      EXPECT_EQ(saved, c.saved);
    }
    // 255 bytes is the usual Linux limit for one file name; size() counts bytes, not characters.
    EXPECT_LE(saved.size(), 255u);
    EXPECT_EQ(saved.substr(saved.size() - c.ext.size()), c.ext);
    EXPECT_EQ(fs::file_size(path), 5u);
  }
  std::ifstream mine(root_ / "downloads" / "m_a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
}

}  // namespace
}  // namespace qv::testing
