// quorvel_test_bridge [--port P] [--ice-loopback]: a test program, never shipped. Serves the embedded page and
// the page API over HTTP and WebSocket on 127.0.0.1, with the real back end behind it, so that
// the page can run in a browser driven by the page tests. Prints its address, with a token
// drawn anew at each start, as the first line on standard output:
//   http://127.0.0.1:PORT/#t=TOKEN
// The data folder is the program's usual one (APPDATA, XDG_DATA_HOME or HOME select it).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/platform/data_dir.hpp"
#include "app/shell/application.hpp"
#include "app/shell/back_end.hpp"
#include "app/shell/page_request.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace qv;
using namespace qv::shell;

namespace {

constexpr std::size_t kMessageLimit = 1 << 20;

// The page API over a WebSocket to this server; the token comes from the address's fragment
// (kept for reloads in session storage, and taken out of the address bar).
constexpr std::string_view kKeyExpression = R"JS((() => {
  const m = /^#t=([0-9a-f]+)$/.exec(location.hash);
  if (m) {
    sessionStorage.setItem('quorvel.bridge', m[1]);
    history.replaceState(null, '', location.pathname + location.search);
    return m[1];
  }
  return sessionStorage.getItem('quorvel.bridge') || '';
})())JS";
constexpr std::string_view kSendExpression = R"JS((() => {
  const waiting = [];
  const ws = new WebSocket('ws://' + location.host + '/bridge?token=' + encodeURIComponent(KEY));
  ws.onopen = () => { for (const m of waiting.splice(0)) ws.send(m); };
  ws.onmessage = (e) => window.__QUORVEL_RX__(JSON.parse(e.data));
  ws.onclose = (e) => console.warn('[bridge] closed', e.code);
  return (m) => { if (ws.readyState === 1) ws.send(m); else waiting.push(m); };
})())JS";

class Server {
 public:
  Server(asio::io_context& io, Application& app, std::uint16_t port)
      : io_(io), app_(app), acceptor_(io, {asio::ip::make_address("127.0.0.1"), port}) {
    port_ = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    script_ = page_api_script(kKeyExpression, kSendExpression);
    csp_ = content_security_policy(app_.context().page_files.hashes_for("/index.html"),
                                   std::string(kVersionCheckOrigin) + " ws://" + host_);
    app_.queue().set_wake([this] { asio::post(io_, [this] { drain(); }); });
  }

  std::string url() const { return origin_ + "/#t=" + app_.bridge().key(); }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

 private:
  using Request = http::request<http::string_body>;
  using Socket = websocket::stream<beast::tcp_stream>;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      Request req;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMessageLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser,
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      req = parser.release();
      // Exact Host: a page of another site reaching this port through a name of its own
      // (DNS rebinding) is refused.
      if (req[http::field::host] != host_) {
        co_await refuse(stream, req, "wrong host");
        co_return;
      }
      if (websocket::is_upgrade(req)) {
        if (req[http::field::origin] != origin_ || !token_matches(req.target())) {
          co_await refuse(stream, req, "wrong origin or token");
          co_return;
        }
        co_await run_socket(std::move(stream), std::move(req));
        co_return;
      }
      if (auto origin = req[http::field::origin]; !origin.empty() && origin != origin_) {
        co_await refuse(stream, req, "wrong origin");
        co_return;
      }
      http::response<http::string_body> res = answer_file(req);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  bool token_matches(std::string_view target) const {
    constexpr std::string_view kPrefix = "/bridge?token=";
    if (!target.starts_with(kPrefix)) return false;
    return same_key(target.substr(kPrefix.size()), app_.bridge().key());
  }

  asio::awaitable<void> refuse(beast::tcp_stream& stream, const Request& req, const char* why) {
    // The query may hold the bridge's token; the log shows only the path.
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    std::fprintf(stderr, "[bridge] refused %.*s: %s\n", static_cast<int>(target.size()),
                 target.data(), why);
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);  // the connection ends here
    res.body() = "forbidden\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }

  http::response<http::string_body> answer_file(const Request& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    std::string_view target = req.target();
    if (target == "/__bridge.js") {
      res.set(http::field::content_type, "text/javascript");
      res.body() = script_;
    } else if (auto file = resolve_page_request(app_.context().page_files, target)) {
      res.set(http::field::content_type, file->content_type);
      res.body() = to_string(file->body);
      if (file->is_page) {
        res.set("Content-Security-Policy", csp_);
        inject_bridge(res.body());
      }
    } else {
      res.result(http::status::not_found);
    }
    res.prepare_payload();
    return res;
  }

  // The page API must exist before the page's own script runs: the bridge script goes first
  // into the document's head.
  static void inject_bridge(std::string& html) {
    static constexpr std::string_view kTag = "<script src=\"/__bridge.js\"></script>";
    std::size_t at = html.find("<head>");
    if (at == std::string::npos) at = html.find("<HEAD>");
    html.insert(at == std::string::npos ? 0 : at + 6, kTag);
  }

  asio::awaitable<void> run_socket(beast::tcp_stream stream, Request req) {
    auto ws = std::make_shared<Socket>(std::move(stream));
    ws->read_message_max(kMessageLimit);
    auto [ec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // One page at a time: a reload's new socket takes over from the old one.
    current_ = ws;
    writing_ = false;
    drain();
    Caller caller{true, origin_ + "/", "main", "main"};
    for (;;) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) {
        if (rec == websocket::error::message_too_big)
          std::fprintf(stderr, "[bridge] message over %zu bytes refused\n", kMessageLimit);
        break;
      }
      app_.bridge().on_message(beast::buffers_to_string(buffer.data()), caller);
    }
    if (current_ == ws) current_.reset();
  }

  // Runs on the server's one thread: one write at a time, each a whole batch.
  void drain() {
    if (!current_ || writing_) return;
    auto batch = std::make_shared<std::string>(app_.queue().take_batch(kMessageLimit));
    if (batch->empty()) return;
    writing_ = true;
    auto ws = current_;
    ws->text(true);
    ws->async_write(asio::buffer(*batch), [this, ws, batch](beast::error_code ec, std::size_t) {
      if (ws != current_) return;
      writing_ = false;
      if (ec) {
        current_.reset();
        return;
      }
      drain();
    });
  }

  asio::io_context& io_;
  Application& app_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string host_, origin_, script_, csp_;
  std::shared_ptr<Socket> current_;
  bool writing_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      if (std::from_chars(v.data(), v.data() + v.size(), port).ec != std::errc()) return 2;
    } else if (a == "--ice-loopback") {
      // For tests in a namespace that holds only "lo": peers reach each other on 127.0.0.1.
      settings.ice_loopback = true;
    } else {
      std::fprintf(stderr, "usage: quorvel_test_bridge [--port P] [--ice-loopback]\n");
      return 2;
    }
  }
  Builder builder = Builder::with_defaults();
  install_back_end(builder, platform::app_data_dir(), std::move(settings));
  auto context = build_app_context(embedded_page_files());
  if (!context.ok()) {
    std::fprintf(stderr, "[bridge] %s\n", context.error().c_str());
    return 1;
  }
  Application app(std::move(builder), std::move(context).value());
  asio::io_context io(1);
  Server server(io, app, port);
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);
  asio::co_spawn(io, server.accept(), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  app.queue().set_wake({});
  app.release_state();  // the open store saves once more
  return 0;
}
