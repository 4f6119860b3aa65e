// A scripted relay node for client tests: a Beast server on 127.0.0.1 (plain or TLS) that runs
// one script per accepted connection on a thread of its own, with blocking reads and writes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/frame.hpp"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Passes values from one thread to another; every wait is bounded so a broken test fails
// instead of hanging.
template <class T>
class Mailbox {
 public:
  void put(T v) {
    {
      std::lock_guard lock(m_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::optional<T> take(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// The node's end of one connection.
class FakePeer {
 public:
  virtual ~FakePeer() = default;
  // The next text message; empty once the client closed or the connection broke.
  virtual std::optional<std::string> read_text() = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  // Closes the TCP connection without a closing handshake.
  virtual void drop() = 0;
  // The WebSocket closing handshake.
  virtual void close() = 0;
  // Reads until the client closes; true when it did.
  bool until_closed() {
    while (read_text()) {
    }
    return true;
  }

  std::optional<Frame> read_frame() {
    for (;;) {
      auto text = read_text();
      if (!text) return std::nullopt;
      if (auto f = parse_frame(*text)) return std::move(*f);
    }
  }
  void send(const Frame& f) { send_text(*serialize_frame(f)); }
  // A reply frame of the given kind whose payload names the request.
  static Frame reply_to(const Frame& request, FrameKind kind, json::Value payload = json::Value::object()) {
    payload.set("ref_mid", request.mid);
    return frame_with_payload(new_frame(kind), std::move(payload));
  }
  void hello_reply(const Frame& hello, json::Value node_fp) {
    send(reply_to(hello, FrameKind::Hello, json::Value::object({{"node_fp", std::move(node_fp)}})));
  }
  // Reads the hello and answers it with fp.
  void greet(const std::string& fp = "00112233aabbccdd") {
    if (auto hello = read_frame()) hello_reply(*hello, fp);
  }
};

template <class Ws>
class PeerOf : public FakePeer {
 public:
  explicit PeerOf(std::unique_ptr<Ws> ws) : ws_(std::move(ws)) {}
  std::optional<std::string> read_text() override {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_->read(buffer, ec);
      if (ec) return std::nullopt;
      if (ws_->got_text()) return beast::buffers_to_string(buffer.data());
    }
  }
  void send_text(const std::string& text) override {
    std::lock_guard lock(write_);
    ws_->text(true);
    boost::system::error_code ec;
    ws_->write(asio::buffer(text), ec);
  }
  void send_binary(const std::string& bytes) override {
    std::lock_guard lock(write_);
    ws_->binary(true);
    boost::system::error_code ec;
    ws_->write(asio::buffer(bytes), ec);
  }
  void drop() override { ::shutdown(native(), SHUT_RDWR); }
  void close() override {
    std::lock_guard lock(write_);
    boost::system::error_code ec;
    ws_->close(websocket::close_code::normal, ec);
  }
  int native() { return beast::get_lowest_layer(*ws_).socket().native_handle(); }
  Ws& ws() { return *ws_; }

 private:
  std::unique_ptr<Ws> ws_;
  std::mutex write_;
};

class FakeNode {
 public:
  using Script = std::function<void(FakePeer&)>;

  // tls: serve wss:// with this context (certificate and key loaded), else ws://.
  explicit FakeNode(Script script, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : script_(std::move(script)), tls_(std::move(tls)), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeNode() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : peers_) t.join();
  }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  void accept_loop() {
    for (;;) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      std::lock_guard lock(m_);
      fds_.push_back(s.native_handle());
      peers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }
  // Takes the descriptor off the list before the socket closes, so that the destructor never
  // shuts down a descriptor number that was reused meanwhile.
  struct Unlist {
    FakeNode* node;
    int fd;
    ~Unlist() {
      std::lock_guard lock(node->m_);
      std::erase(node->fds_, fd);
    }
  };
  void serve(asio::ip::tcp::socket s) {
    boost::system::error_code ec;
    const int fd = s.native_handle();
    if (tls_) {
      using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      PeerOf<Ws> peer(std::make_unique<Ws>(beast::tcp_stream(std::move(s)), *tls_));
      Unlist unlist{this, fd};
      peer.ws().next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (!ec) peer.ws().accept(ec);
      if (!ec) script_(peer);
    } else {
      using Ws = websocket::stream<beast::tcp_stream>;
      PeerOf<Ws> peer(std::make_unique<Ws>(beast::tcp_stream(std::move(s))));
      Unlist unlist{this, fd};
      peer.ws().accept(ec);
      if (!ec) script_(peer);
    }
  }

  Script script_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> peers_;
};

}  // namespace qv::test
