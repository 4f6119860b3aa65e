// The home node commands through the dispatcher: the node started inside the program, the
// offline storage switch, the join code with its QR code, and the download page.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <future>
#include <optional>

#include "app/backend/dispatcher.hpp"
#include "tests/app/commands/qr_grid.hpp"
#include "tests/app/support/node_fixture.hpp"

namespace qv::testing {
namespace {

// Drives the home node commands as the page would and looks at the state they leave behind. Each
// node runs for real on a local port, so a test reads the port and fingerprint from the start
// answer and uses them in its later steps.
class HomeNode : public NodeBackend {
 protected:
  // Port 0 lets the system choose a free port, and the answer names the one chosen; tests that
  // pass it can't collide on a fixed number.
  Answer start(std::uint16_t port) { return call("start_home_node", json::Value::object({{"port", port}})); }
  bool home_node_recorded() {
    std::lock_guard lock(app().home_node.mutex);
    return app().home_node.value.has_value();
  }
};

TEST_F(HomeNode, StartsOnceAndReportsTheRunningNode) {
  Answer first = start(0);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto port = first->get_u64("port");
  const auto fp = first->get_string("fp");
  ASSERT_TRUE(port && *port > 0);
  ASSERT_TRUE(fp && fp->size() == 16u);
  EXPECT_EQ(first->get_bool("already"), false);
  // While a node runs, the requested port plays no part: the answer repeats the first port and
  // fingerprint and sets `already`.
  Answer again = start(1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, json::Value::object({{"already", true}, {"fp", *fp}, {"port", *port}}));

  // The page connects to it like to any node; the node announces the fingerprint it reported.
  unlock_new_identity("frank");
  Answer connected = connect("ws://127.0.0.1:" + std::to_string(*port), *fp);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(connected->get_string("node_fp"), fp);
  // Works only over the connection made just above; without one the command is refused, as
  // `StoreEnableNeedsAConnection` shows.
  Answer stored = call("store_enable", json::Value::object({{"enabled", true}}));
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, json::Value::object({{"enabled", true}}));
}

TEST_F(HomeNode, ABusyPortFailsAndLeavesNothingThenAFreeOneStarts) {
  boost::asio::io_context io;
  // Held on all interfaces, where the home node listens.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::address_v4::any(), 0});
  const auto port = busy.local_endpoint().port();
  Answer refused = start(port);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "端口绑定失败：Address already in use (os error 98)");
  // A record left by the failed start would make the next one answer `already` for a node that is
  // not there.
  EXPECT_FALSE(home_node_recorded());
  Answer free = start(0);
  ASSERT_TRUE(free.ok()) << free.error();
  // `busy` lives until the end of the test, so the system can't hand out its port here.
  EXPECT_NE(free->get_u64("port"), std::optional<std::uint64_t>(port));
  EXPECT_EQ(free->get_bool("already"), false);
}

// The system shows a listener's backlog as its send queue.
std::optional<int> listen_backlog(std::uint16_t port) {
  // `-H` drops the heading and the filter picks the one port, so the first line read is the
  // listener itself. `-n` keeps ports as numbers.
  const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  // The 31 in the format leaves room for the terminating zero.
  char state[32];
  int recv_q = 0, send_q = 0;
  // Without `ss` or a matching listener fewer than three fields are read, and the caller gets no
  // value rather than a backlog of 0. The pipe is closed before either return.
  const bool read = std::fscanf(out, "%31s %d %d", state, &recv_q, &send_q) == 3;
  pclose(out);
  if (!read) return std::nullopt;
  return send_q;
}

TEST_F(HomeNode, ListensOnAllInterfacesWithABacklogOf128) {
  Answer started = start(0);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto port = static_cast<std::uint16_t>(*started->get_u64("port"));
  auto backlog = listen_backlog(port);
  // The skip leaves the test, so the check of the port below does not run either.
  if (!backlog) GTEST_SKIP() << "ss cannot show the listener here";
  EXPECT_EQ(*backlog, 128);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io);
  boost::system::error_code ec;
  other.open(boost::asio::ip::tcp::v4());
  other.bind({boost::asio::ip::address_v4::any(), port}, ec);
  EXPECT_TRUE(ec) << "the home node holds the port on all interfaces";
}

TEST_F(HomeNode, OverlappingStartsStartOneNode) {
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 4; ++i) {
    // Shared because the responder may answer after this round of the loop has ended; the lambda's
    // copy keeps the promise alive until then.
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    // Goes past `call`, which returns a finished answer: all four starts are handed in before the
    // first one is waited for.
    ASSERT_TRUE(invoke_handler(back_->context(), "start_home_node", json::Value::object({{"port", 0}}),
                               Responder([p](Answer a) { p->set_value(std::move(a)); })));
  }
  int fresh = 0;
  std::optional<json::Value> first;
  for (auto& f : answers) {
    Answer a = f.get();
    ASSERT_TRUE(a.ok()) << a.error();
    if (a->get_bool("already") == false) ++fresh;
    // Leaves `already` out, the one field in which the four answers may differ.
    json::Value where = json::Value::object({{"fp", *a->find("fp")}, {"port", *a->find("port")}});
    if (!first) first = where;
    EXPECT_EQ(where, *first);
  }
  EXPECT_EQ(fresh, 1);
}

TEST_F(HomeNode, JoinCodeNamesTheNodeAndItsQrCodeReadsBack) {
  Answer none = call("join_code");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "家庭节点未启动，请先启动");

  Answer started = start(0);
  ASSERT_TRUE(started.ok());
  const std::string port = std::to_string(*started->get_u64("port"));
  const std::string fp = *started->get_string("fp");
  Answer code = call("join_code");
  ASSERT_TRUE(code.ok()) << code.error();
  // The route probe is a loopback address here, so the local end is 127.0.0.1.
  EXPECT_EQ(code->get_string("node_url"), "ws://127.0.0.1:" + port);
  EXPECT_EQ(code->get_string("code"), "quorvel://join?node=ws://127.0.0.1:" + port + "&fp=" + fp);
  EXPECT_EQ(code->get_string("fp"), fp);
  const std::string svg = *code->get_string("svg");
  test::QrGrid grid = test::QrGrid::from_svg(svg);
  ASSERT_TRUE(grid.valid);
  // The 8 is the quiet zone, four modules on each side of the symbol.
  EXPECT_EQ(grid.width, (grid.qr_size + 8) * grid.scale);
  EXPECT_GE(grid.width, 220);
  // Together with the check before, this pins the smallest whole scale that reaches 220. A symbol
  // of 33 modules is 41 wide with its margin: scale 5 gives 205, too small, so the scale is 6 and
  // the width 246.
  EXPECT_LT((grid.qr_size + 8) * (grid.scale - 1), 220);
  EXPECT_EQ(grid.ecc_level(), 'M');
  EXPECT_EQ(test::decode_qr_svg(svg), *code->get_string("code"));

  // An address that cannot serve as a probe falls back to loopback, with no error.
  auto unrouted = make_backend("unrouted");
  // `start` and `call` work on `back_`, so the second back end takes its place for these steps. It
  // has no node yet and needs a start of its own; the swap at the end puts the first one back.
  std::swap(unrouted, back_);
  back_->context().settings.route_probe_address = "not an address";
  ASSERT_TRUE(start(0).ok());
  Answer fallback = call("join_code");
  ASSERT_TRUE(fallback.ok());
  EXPECT_TRUE(fallback->get_string("node_url")->starts_with("ws://127.0.0.1:"));
  std::swap(unrouted, back_);
}

TEST_F(HomeNode, StoreEnableNeedsAConnection) {
  Answer none = call("store_enable", json::Value::object({{"enabled", true}}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "节点未连接");
}

TEST_F(HomeNode, DownloadPageOpensOnlyThePageWithoutAShell) {
  const std::string page = "https://download.quorvel.test/app";
  struct Case {
    std::string url;
    std::string error;  // empty: opened
  };
  // The last case begins with the page's full text and is still refused, so a plain prefix match
  // is not enough: what follows has to begin a new part, as "/linux" does. An "&" is refused even
  // behind the right page, while "?" and "=" pass.
  const Case cases[] = {
      {page, ""},
      {page + "/linux?v=1.2", ""},
      {page + "?v=1&lang=zh", "链接包含非法字符"},
      {page + "/x;reboot", "链接包含非法字符"},
      {"https://download.quorvel.test.evil.test/app", "只允许打开官网下载页"},
      {"https://other.test/app", "只允许打开官网下载页"},
      {page + "s", "只允许打开官网下载页"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // `started()` keeps growing over the cases, so each one compares with the count before it.
    const std::size_t before = started().size();
    Answer a = call("open_download_page", json::Value::object({{"url", c.url}}));
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_TRUE(a->is_null());
      ASSERT_EQ(started().size(), before + 1);
      // The link is an argument of its own, not part of a command line, so no shell gets to
      // interpret it.
      EXPECT_EQ(started().back(), (std::vector<std::string>{"xdg-open", c.url}));
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), c.error);
      EXPECT_EQ(started().size(), before);
    }
  }
  // Makes starting the program fail. Error 2 is ENOENT, what a system without `xdg-open` would
  // report.
  fail_start_ = true;
  Answer failed = call("open_download_page", json::Value::object({{"url", page}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "打开浏览器失败：No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv::testing
