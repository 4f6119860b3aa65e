// The sending and receiving sessions against a fake channel, with short time limits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/messaging/file_protocol.hpp"
#include "app/platform/utf8.hpp"
#include "app/transfer/receive_session.hpp"
#include "app/transfer/send_session.hpp"
#include "tests/app/transfer/fake_peer.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rtc::SignalPayload;

// The failure cases wait these limits out in real time, so they set how long the suite takes. They
// still have to leave a working session enough time on a slow machine.
const rtc::SendLimits kSendLimits{.gathering = 200ms, .answer = 300ms, .channel_ready = 200ms,
                                  .close_grace = 10ms, .stalled = 200ms};
const rtc::ReceiveLimits kReceiveLimits{.gathering = 200ms, .header = 200ms, .idle = 200ms};

// The io_context runs on a thread of its own, where the sessions and the fake peer's callbacks
// run, while the test thread blocks on a future until a session ends. That wait is what lets
// callbacks hold references to locals of the test and lets the test read their results without a
// lock.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-rtc-session-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // run() would return at once with nothing queued; guard_ counts as work and keeps it going
    // until TearDown.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The guard goes first, or run() would never return and join() would block forever. The folder
    // is removed after the join, when no handler can still be writing to it.
    guard_.reset();
    thread_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The name carries the size, so a test can find the file again: 40000 gives src-40000. Byte i is
  // i * 7 + 3 cut to eight bits (3, 10, 17 and so on), which takes 256 bytes to repeat, so lost or
  // shifted bytes show up in a comparison.
  fs::path make_file(std::uint64_t size) {
    fs::path p = root_ / ("src-" + std::to_string(size));
    std::ofstream out(p, std::ios::binary);
    for (std::uint64_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
    return p;
  }

  struct SendRun {
    // Starts as an error, so a run that never gets its result cannot pass for a success.
    rtc::RtcResult<void> result = err(std::string("not run"));
    // Kept after the session has ended, so that a test can look at what the far end received and
    // whether the connection was closed.
    std::shared_ptr<FakePeer> peer;
    std::vector<std::uint64_t> progress;
    std::vector<SignalPayload> offers;
  };

  // The test's end of the channel answers "ready" unless told otherwise; `answers` are queued
  // before the session starts; the queue closes afterwards when `close_answers` is set.
  SendRun send(std::uint64_t size, std::vector<SignalPayload> answers, bool close_answers,
               std::function<void(FakePeer&)> setup = {}) {
    SendRun run;
    run.peer = std::make_shared<FakePeer>();
    // Runs before the session exists, so whatever it changes on the peer holds from the first step
    // on.
    if (setup) setup(*run.peer);
    auto file = rtc::FileSource::open(make_file(size));
    EXPECT_TRUE(file.ok());
    auto [offer_tx, offer_rx] = rtc::make_mailbox<SignalPayload>(ioc_.get_executor());
    auto [answer_tx, answer_rx] = rtc::make_mailbox<SignalPayload>(ioc_.get_executor());
    for (auto& a : answers) answer_tx.push(a);
    // Dropping the sending half closes the queue. Without this, answer_tx lives until the function
    // returns, so a session that lacks an answer has to run into its time limit instead.
    if (close_answers) answer_tx.reset();
    auto peer = run.peer;
    auto result = asio::co_spawn(
        ioc_,
        rtc::run_file_send_session([peer] { return rtc::RtcResult<std::shared_ptr<rtc::PeerConnection>>(peer); },
                                   "m-1", "a.bin", std::move(*file), std::move(offer_tx), std::move(answer_rx),
                                   [&](std::uint64_t n) { run.progress.push_back(n); }, kSendLimits),
        asio::use_future);
    // Blocks until the coroutine has finished. The progress callback refers to run, so run must
    // not be returned or read before this.
    run.result = result.get();
    while (auto o = offer_rx.try_receive()) run.offers.push_back(std::move(*o));
    return run;
  }

  static SignalPayload answer() { return {"answer", "answer", FakePeer::kSdp}; }
  static SignalPayload offer() { return {"offer", "offer", FakePeer::kSdp}; }

  // A receiving session whose peer, once connected, plays `script` on its end of the channel.
  // An offer that does not read gets no peer connection at all (`builds` false).
  json::Value receive(std::function<void(FakeChannel&)> script, SignalPayload the_offer = offer(),
                      bool gathers = true, bool builds = true) {
    auto peer = std::make_shared<FakePeer>();
    peer->gathers = gathers;
    peer->on_connect = [script](std::shared_ptr<FakeChannel> end) { script(*end); };
    auto [answer_tx, answer_rx] = rtc::make_mailbox<SignalPayload>(ioc_.get_executor());
    // A promise takes one value: set_value throws if the session reports a second event.
    std::promise<json::Value> event;
    // Set by the factory, which shows whether the session asked for a peer connection at all.
    bool made = false;
    auto done = asio::co_spawn(
        ioc_,
        rtc::run_file_receive_session(
            [peer, &made] {
              made = true;
              return rtc::RtcResult<std::shared_ptr<rtc::PeerConnection>>(peer);
            },
            "ABCD-EFGH", the_offer, downloads(), std::move(answer_tx),
            [&](json::Value p) { event.set_value(std::move(p)); }, kReceiveLimits),
        asio::use_future);
    // The session has to be over before made and the peer's state are read, because both are
    // changed on the io thread. An exception that leaves the session is thrown again here.
    done.get();
    EXPECT_EQ(made, builds);
    // A connection that was built must be closed when the session ends, after a failure as well as
    // after a success; one that was never handed out stays untouched.
    EXPECT_EQ(peer->closed, builds);
    // The receiver closes the channel, which is how the sender learns that it is done.
    if (peer->remote) {
      EXPECT_TRUE(peer->remote->closed());
    }
    return event.get_future().get();
  }

  // SetUp does not create this folder. The receiving session makes it when it saves a file, so it
  // may be absent after a failure.
  fs::path downloads() const { return root_ / "downloads"; }
  // A missing folder counts as an empty one. The names are sorted because a directory iterator
  // promises no order.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    if (fs::exists(downloads()))
      for (auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // ASSERT_TRUE leaves just this helper, so after a failed send the script still goes on to its
  // next step.
  static void send_text(FakeChannel& c, const std::string& t) { ASSERT_TRUE(c.send_text(t).ok()); }
  static void send_bytes(FakeChannel& c, std::size_t n) { ASSERT_TRUE(c.send_binary(Bytes(n, 'x')).ok()); }
  // Built with the program's own serializer. The tests use it both to play a sender and as the
  // text expected from one.
  static std::string header(const std::string& mid, const std::string& name, std::uint64_t size) {
    return rtc::serialize_file_header(rtc::file_meta(mid, name, size));
  }
  static std::string done() { return rtc::serialize_file_header(rtc::file_done()); }

  fs::path root_;
  asio::io_context ioc_;
  // Initialised from ioc_, so it must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::thread thread_;
};

// Turns an exchange into a list that compares in one go: text messages stand as they are, and a
// binary one of 16384 bytes becomes "<16384>".
std::vector<std::string> texts(const FakeChannel& c) {
  std::vector<std::string> out;
  for (const auto& m : c.received) out.push_back(m.binary ? "<" + std::to_string(m.data.size()) + ">" : m.data);
  return out;
}

TEST_F(SessionTest, SenderPutsHeaderChunksAndCompletionOnTheChannel) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> chunks;
  };
  // The sizes sit around the chunk length of 16384: nothing to send, exactly one chunk, one byte
  // over, and 40000 = 2 * 16384 + 7232.
  const Case cases[] = {{0, {}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // An offer in the answer queue is passed over; the answer behind it counts.
    auto run = send(c.size, {offer(), answer()}, false);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.peer->label(), "file-m-1");
    ASSERT_EQ(run.offers.size(), 1u);
    EXPECT_EQ(run.offers[0].kind, "offer");
    EXPECT_EQ(run.offers[0].sdp_type, "offer");
    // These are the messages the far end receives, so the sender's own "ready" comes first. An
    // empty file still gets its header and its completion.
    std::vector<std::string> want = {"ready", header("m-1", "a.bin", c.size)};
    for (auto n : c.chunks) want.push_back("<" + std::to_string(n) + ">");
    want.push_back(done());
    EXPECT_EQ(texts(*run.peer->remote), want);
    // Progress is reported as the size of the chunk just sent and not as a running total, so it
    // equals the chunk list.
    EXPECT_EQ(run.progress, c.chunks);
    EXPECT_TRUE(run.peer->closed);
  }
  // The bytes arrive as they are on disk.
  auto run = send(40000, {answer()}, false);
  // texts() compares sizes alone, so the contents are joined here and checked against the source
  // file, which is still in root_.
  std::string got;
  for (const auto& m : run.peer->remote->received)
    if (m.binary) got += m.data;
  std::ifstream in(root_ / "src-40000", std::ios::binary);
  EXPECT_EQ(got, std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(SessionTest, SenderFailures) {
  struct Case {
    const char* what;
    std::vector<SignalPayload> answers;
    bool close_answers;
    std::function<void(FakePeer&)> setup;
    std::string error;
    std::size_t chunks_before;  // progress calls made before the failure
  };
  // Without this hook the far end never answers "ready", and the session waits until channel_ready
  // runs out.
  auto never_ready = [](FakePeer& p) { p.prepare_remote = nullptr; };
  const Case cases[] = {
      {"no answer", {}, false, {}, "等待 answer 超时/对端断开", 0},
      {"answer queue closed", {offer()}, true, {}, "等待 answer 超时/对端断开", 0},
      {"answer of unknown type", {{"answer", "pranswer", FakePeer::kSdp}}, false, {}, "未知 SDP 类型：pranswer", 0},
      {"gathering never ends", {answer()}, false, [](FakePeer& p) { p.gathers = false; }, "本地描述缺失", 0},
      {"never ready", {answer()}, false, never_ready, "等通道打开超时", 0},
      {"closed before ready", {answer()}, false,
       [](FakePeer& p) {
         // The script runs when a message reaches the far end. The first one is the sender's
         // "ready", so the channel closes in place of a reply.
         p.prepare_remote = [](FakeChannel& end) {
           end.script = [](FakeChannel& c, const FakeMessage&) { c.close(); };
         };
       },
       "通道未就绪", 0},
      {"released before ready, unclosed", {answer()}, false,
       [](FakePeer& p) {
         // Nothing closes the channel here: the session's own end loses its handlers. The wait
         // must end all the same, and with a different error from the case above.
         p.prepare_remote = [&p](FakeChannel& end) {
           end.script = [&p](FakeChannel&, const FakeMessage&) { p.local()->drop_handlers(); };
         };
       },
       "通道状态：channel closed", 0},
      {"closed mid-file", {answer()}, false,
       [](FakePeer& p) {
         // The default hook is kept and called first, because replacing it outright would lose the
         // "ready" reply and the session would fail before the file.
         auto reply = p.prepare_remote;
         p.prepare_remote = [reply](FakeChannel& end) {
           reply(end);
           end.close_after = 4;  // ready, header, two chunks
         };
       },
       "发送失败：channel closed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 40000 bytes make three chunks, so the mid-file case can break off with one still to send.
    auto run = send(40000, c.answers, c.close_answers, c.setup);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(run.progress.size(), c.chunks_before);
    // No completion follows a failure.
    if (run.peer->remote) {
      for (const auto& m : run.peer->remote->received) EXPECT_NE(m.data, done());
    }
  }
}

// A peer that stops taking data: the sender pauses while the channel's buffer is full and gives
// up once it stays full, instead of piling the file into memory or reporting "sent".
TEST_F(SessionTest, SenderPacesOnTheBufferAndGivesUpWhenItStaysFull) {
  auto run = send(40000, {answer()}, false, [](FakePeer& p) {
    auto reply = p.prepare_remote;
    p.prepare_remote = [reply, &p](FakeChannel& end) {
      reply(end);
      // The init capture copies the old script before the assignment replaces it. Captured by
      // reference, it would call itself without end.
      end.script = [reply_script = end.script, &p](FakeChannel& c, const FakeMessage& m) {
        reply_script(c, m);
        // Once the first chunk is in, the session's end reports a full buffer.
        if (m.binary) p.local()->buffered = 2 << 20;
      };
    };
  });
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "发送失败：the channel's buffer did not drain");
  EXPECT_EQ(run.progress.size(), 1u);
}

// "sent" only once the file has arrived: the completion has left the buffer and the receiver
// has closed the channel.
TEST_F(SessionTest, SenderReportsSentOnlyOnceTheEndArrived) {
  struct Case {
    const char* what;
    bool stuck_in_buffer;
    std::string error;
  };
  const Case cases[] = {
      {"the completion never leaves the buffer", true, "发送失败：the channel's buffer did not drain"},
      {"the receiver never closes", false, "发送失败：the peer did not confirm the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = send(16384, {answer()}, false, [&c](FakePeer& p) {
      if (!c.stuck_in_buffer) {
        // The far end takes the completion but does not close the channel, so the sender lacks the
        // sign that the file has arrived.
        p.confirms_end = false;
        return;
      }
      auto reply = p.prepare_remote;
      p.prepare_remote = [reply, &p](FakeChannel& end) {
        reply(end);
        end.script = [reply_script = end.script, &p](FakeChannel& ch, const FakeMessage& m) {
          if (!m.binary && m.data == rtc::serialize_file_header(rtc::file_done())) {
            // One byte is enough: after the completion the sender waits for an empty buffer, not
            // just for one with room.
            p.local()->buffered = 1;
            return;  // still in the buffer: the receiver cannot have it
          }
          reply_script(ch, m);
        };
      };
    });
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
  }
}

// The cases save into one folder, so each has its own mid. That keeps the names apart and lets the
// listing at the end account for every file.
TEST_F(SessionTest, ReceiverSavesTheFile) {
  struct Case {
    const char* what;
    std::function<void(FakeChannel&)> script;
    std::string mid, name;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"empty file", [](FakeChannel& c) { send_text(c, header("m1", "e.txt", 0)); send_text(c, done()); },
       "m1", "e.txt", 0},
      {"chunks", [](FakeChannel& c) {
         send_text(c, "ready");
         send_text(c, header("m2", "a b.bin", 20000));
         send_bytes(c, 16384);
         // Text that is no header, and a header without name and size, neither end the transfer
         // nor count as data: 16384 + 3616 still makes 20000.
         send_text(c, "not a header");
         send_text(c, R"({"t":"fmeta","mid":"x"})");
         send_bytes(c, 3616);
         send_text(c, done());
       }, "m2", "a_b.bin", 20000},
      {"completion before the header", [](FakeChannel& c) {
         // No completion follows the header here, yet the empty file is saved instead of running
         // into the idle limit.
         send_text(c, done());
         send_text(c, header("m3", "f", 0));
       }, "m3", "f", 0},
      {"a second header is ignored", [](FakeChannel& c) {
         send_text(c, header("m4", "first", 2));
         // If this header replaced the first, 2 bytes of 99 would fail the size check.
         send_text(c, header("other", "second", 99));
         send_bytes(c, 2);
         send_text(c, done());
         send_text(c, done());
       }, "m4", "first", 2},
      {"names that climb out", [](FakeChannel& c) {
         // Slashes, backslashes and the colon become underscores, so the dots that remain are
         // plain characters within one file name.
         send_text(c, header("../m5/", "..\\..\\C:\\x.exe", 1));
         send_bytes(c, 1);
         send_text(c, done());
       }, "../m5/", ".._.._C__x.exe", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ev = receive(c.script);
    ASSERT_EQ(ev.get_string("state"), "received") << ev.to_json();
    EXPECT_EQ(ev.get_string("account_id"), "ABCD-EFGH");
    // The mid is reported just as the sender wrote it, "../m5/" included; it is cleaned only for
    // the path. The name is reported cleaned.
    EXPECT_EQ(ev.get_string("mid"), c.mid);
    EXPECT_EQ(ev.get_string("name"), c.name);
    EXPECT_EQ(ev.get_u64("size"), c.size);
    fs::path path = *ev.get_string("path");
    EXPECT_EQ(path, downloads() / (rtc::sanitize_file_name(c.mid) + "_" + c.name));
    EXPECT_EQ(fs::file_size(path), c.size);
  }
  // Nothing but the finished files (no temporary file) is left.
  EXPECT_EQ(downloaded(), (std::vector<std::string>{".._m5__.._.._C__x.exe", "m1_e.txt", "m2_a_b.bin", "m3_f", "m4_first"}));
}

// A sender may pick the mid and name of a file that is there already, or be given a name that
// exists by chance: what is there stays, and the new file is saved beside it.
TEST_F(SessionTest, ReceiverKeepsAFileOfTheSameName) {
  fs::create_directories(downloads());
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // first session starts.
  std::ofstream(downloads() / "m_a.txt") << "mine";
  struct Case {
    std::string name;
    std::size_t size;
    std::string saved;
  };
  // The order matters, since each case meets the files saved before it. The number goes before the
  // extension, and the first "a.txt" already gets (1) because of the file made above. Different
  // sizes show which file is which.
  const Case cases[] = {
      {"same", 10, "m_same"},
      {"same", 3, "m_same (1)"},
      {"same", 5, "m_same (2)"},
      {"a.txt", 4, "m_a (1).txt"},
      {"a.txt", 6, "m_a (2).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    auto ev = receive([&c](FakeChannel& ch) {
      send_text(ch, header("m", c.name, c.size));
      send_bytes(ch, c.size);
      send_text(ch, done());
    });
    ASSERT_EQ(ev.get_string("state"), "received") << ev.to_json();
    // The event keeps the announced name; the added number appears in the path alone.
    EXPECT_EQ(ev.get_string("name"), c.name);
    EXPECT_EQ(ev.get_string("path"), (downloads() / c.saved).string());
    EXPECT_EQ(fs::file_size(downloads() / c.saved), c.size);
  }
  EXPECT_EQ(fs::file_size(downloads() / "m_same"), 10u);
  EXPECT_EQ(fs::file_size(downloads() / "m_a.txt"), 4u);  // "mine", untouched
}

// Names longer than the file system takes are saved shortened instead of failing.
TEST_F(SessionTest, ReceiverShortensNamesTooLongToSave) {
  // The character takes three bytes in UTF-8, so 100 of them with ".pdf" make 304 bytes, though
  // only 104 characters. The limit of 255 counts bytes.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "文";
  struct Case {
    std::string what, name, ext;
  };
  const Case cases[] = {
      {"300 ASCII characters", std::string(296, 'a') + ".txt", ".txt"},
      {"100 Chinese characters", chinese + ".pdf", ".pdf"},
      {"300 characters without an extension", std::string(300, 'b'), ""},
  };
  // The second round sends the same names again. The shortened name is then taken, so " (1)" has
  // to fit within the 255 bytes too.
  for (int copy = 0; copy < 2; ++copy)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (copy ? ", a second time" : ""));
      auto ev = receive([&c](FakeChannel& ch) {
        send_text(ch, header("m", c.name, 7));
        send_bytes(ch, 7);
        send_text(ch, done());
      });
      ASSERT_EQ(ev.get_string("state"), "received") << ev.to_json();
      const std::string saved = fs::path(*ev.get_string("path")).filename().string();
      EXPECT_LE(saved.size(), 255u);
      EXPECT_EQ(saved.rfind("m_", 0), 0u);
      EXPECT_EQ(saved.substr(saved.size() - c.ext.size()), c.ext);
      EXPECT_EQ(qv::platform::lossy_utf8(saved), saved);  // no character cut in half
      if (copy == 1) {
        EXPECT_NE(saved.find(" (1)"), std::string::npos) << saved;
      }
      EXPECT_EQ(fs::file_size(*ev.get_string("path")), 7u);
    }
}

TEST_F(SessionTest, ReceiverFailures) {
  struct Case {
    const char* what;
    std::function<void(FakeChannel&)> script;
    // The mid expected in the event. It is empty if the session fails before it has a header, and
    // also when the file cannot be put on disk.
    std::string error, mid;
    SignalPayload the_offer = offer();
    bool gathers = true;
    bool builds = true;
  };
  const Case cases[] = {
      {"no header", [](FakeChannel& c) { send_text(c, "ready"); }, "等文件头超时", ""},
      {"one byte more", [](FakeChannel& c) {
         send_text(c, header("m1", "f", 3)); send_bytes(c, 4); send_text(c, done());
       }, "文件校验失败：收到 4 / 应收 3", "m1"},
      // Without the completion, only an end at the first byte too many tells this from the
      // time limit.
      {"more than announced stops at once", [](FakeChannel& c) {
         // 2 + 16384 = 16386 already exceeds 3, so the session ends there and the last chunk is
         // not counted.
         send_text(c, header("m4", "f", 3)); send_bytes(c, 2); send_bytes(c, 16384); send_bytes(c, 16384);
       }, "文件校验失败：收到 16386 / 应收 3", "m4"},
      {"bytes before the header", [](FakeChannel& c) {
         // Without a header no size is known, so 0 bytes are expected and the first data fails.
         // The header that follows no longer counts, which is why the mid is empty.
         send_bytes(c, 5); send_text(c, header("m5", "f", 5)); send_text(c, done());
       }, "文件校验失败：收到 5 / 应收 0", ""},
      {"more than the disk has room for", [](FakeChannel& c) {
         // The one chunk would fit on the disk, so the error has to come from the announced size
         // of 2^62 bytes.
         send_text(c, header("m6", "f", 1ull << 62)); send_bytes(c, 16384);
       }, "落盘失败：No space left on device (os error 28)", ""},
      {"one byte fewer", [](FakeChannel& c) {
         send_text(c, header("m2", "f", 3)); send_bytes(c, 2); send_text(c, done());
       }, "文件校验失败：收到 2 / 应收 3", "m2"},
      {"channel closed mid-file", [](FakeChannel& c) {
         // A channel that closes too early is reported with the same text as a time limit.
         send_text(c, header("m3", "f", 40000)); send_bytes(c, 16384); c.close();
       }, "接收文件超时", "m3"},
      {"offer of unknown type", [](FakeChannel&) {}, "未知 SDP 类型：rollback", "", {"offer", "rollback", "v=0"}, true, false},
      {"gathering never ends", [](FakeChannel&) {}, "本地描述缺失", "", offer(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ev = receive(c.script, c.the_offer, c.gathers, c.builds);
    // Comparing the whole JSON also catches a field too many or a missing one.
    EXPECT_EQ(ev.to_json(), rtc::file_receive_error_payload("ABCD-EFGH", c.error, c.mid).to_json());
    // Not even a temporary file is left.
    EXPECT_EQ(downloaded(), std::vector<std::string>{});
  }
}

// Data that keeps coming holds the limit off: it counts from the last chunk, not the header.
TEST_F(SessionTest, ReceiverLimitCountsFromTheLastData) {
  auto peer = std::make_shared<FakePeer>();
  // Set when the peer connects and used later by the posted sends. receive() cannot serve here, as
  // it blocks until the session is over.
  std::shared_ptr<FakeChannel> end;
  peer->on_connect = [&](std::shared_ptr<FakeChannel> e) {
    end = e;
    send_text(*e, header("m", "slow", 6));
  };
  auto [answer_tx, answer_rx] = rtc::make_mailbox<SignalPayload>(ioc_.get_executor());
  std::promise<json::Value> event;
  auto limits = kReceiveLimits;
  // Raised from 200ms so that a pause of 250ms stays well inside the limit even if the machine is
  // slow to wake the thread.
  limits.idle = 1000ms;
  asio::co_spawn(ioc_,
                 rtc::run_file_receive_session([peer] { return rtc::RtcResult<std::shared_ptr<rtc::PeerConnection>>(peer); },
                                               "ABCD-EFGH", offer(), downloads(), std::move(answer_tx),
                                               [&](json::Value p) { event.set_value(std::move(p)); }, limits),
                 asio::detached);
  auto got = event.get_future();
  // Six chunks, each after a pause of a quarter of the limit: half as long again as the limit.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(250ms);
    // Posted so that the channel is used on the io thread, where the session runs, and not from
    // the test thread. Counted from the header, the limit would pass at about the fourth of these.
    asio::post(ioc_, [&] { send_bytes(*end, 1); });
  }
  asio::post(ioc_, [&] { send_text(*end, done()); });
  auto ev = got.get();
  EXPECT_EQ(ev.get_string("state"), "received") << ev.to_json();
}

}  // namespace
}  // namespace qv::testing
