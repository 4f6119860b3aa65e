// Test helpers for the home node: a node on 127.0.0.1 with its own threads, a blocking
// WebSocket client whose every read has a time-out, and accounts with real keys.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/server.hpp"

namespace qv::relay::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A node on 127.0.0.1 with a free port, served by its own small thread pool.
class TestNode {
 public:
  explicit TestNode(NodeConfig config = {}, unsigned threads = 2) {
    auto started = start_node(io_.get_executor(), 0, std::move(config), "127.0.0.1");
    if (!started) throw std::runtime_error(started.error());
    start_ = std::move(*started);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestNode() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  std::uint16_t port() const { return start_.port; }
  const std::string& fp() const { return start_.node_fp; }
  std::shared_ptr<NodeState> state() const { return start_.state.lock(); }
  std::size_t connection_count() const {
    return state()->connection_count();
  }
  // Polls cond (bounded), for state changes that follow a network event.
  template <class F>
  static bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  NodeStart start_;
  std::vector<std::thread> threads_;
};

// The node's log lines, kept in memory.
class LogLines {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  bool contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A blocking WebSocket client; every read gives up after its time-out.
class TestClient {
 public:
  // receive_buffer, when given, is the socket's receive buffer, set before connecting so that
  // the window stays that small: a client that stops reading then stalls the node's writes soon.
  explicit TestClient(std::uint16_t port, int receive_buffer = 0) : ws_(io_) {
    ws_.read_message_max(64u * 1024u * 1024u);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
    asio::ip::tcp::endpoint node(asio::ip::make_address("127.0.0.1"), port);
    if (receive_buffer > 0) {
      auto& socket = beast::get_lowest_layer(ws_).socket();
      socket.open(asio::ip::tcp::v4());
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    boost::system::error_code result = asio::error::timed_out;
    beast::get_lowest_layer(ws_).async_connect(node, [&](boost::system::error_code ec) {
      if (ec) {
        result = ec;
        return;
      }
      ws_.async_handshake("127.0.0.1", "/", [&](boost::system::error_code hs) { result = hs; });
    });
    if (!run_for(5s)) throw std::runtime_error("connect to the node timed out");
    if (result) throw std::runtime_error("connect to the node failed: " + result.message());
  }

  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  void send(const Frame& frame) { send_text(*serialize_frame(frame)); }
  void ping(const std::string& payload) { ws_.ping(websocket::ping_data(payload.c_str())); }

  // The next text message; empty on time-out, close or error (closed() tells which).
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code result;
      ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
      if (!run_for(timeout)) {
        timed_out_ = true;
        return std::nullopt;
      }
      if (result) {
        closed_ = true;
        return std::nullopt;
      }
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 5s) {
    auto text = read_text(timeout);
    if (!text) return std::nullopt;
    auto frame = parse_frame(*text);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
  // Sends the frame and reads the next frame.
  std::optional<Frame> request(const Frame& frame) {
    send(frame);
    return read_frame();
  }
  // True once a read found the connection closed by the node (not a time-out).
  bool closed() const { return closed_; }
  bool timed_out() const { return timed_out_; }
  const std::vector<std::string>& pongs() const { return pongs_; }

 private:
  // Runs the started operation; false (and the operation cancelled) when it outlasts timeout.
  bool run_for(std::chrono::milliseconds timeout) {
    io_.restart();
    io_.run_for(timeout);
    if (io_.stopped()) return true;
    beast::get_lowest_layer(ws_).cancel();
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  std::vector<std::string> pongs_;
  bool closed_ = false;
  bool timed_out_ = false;
};

inline std::string b64(crypto::ByteView bytes) {
  return base64_encode(Bytes(bytes.begin(), bytes.end()));
}

inline Key32 key_from_byte(std::uint8_t n, std::uint8_t salt) {
  Key32 k{};
  k.fill(n);
  k[0] = salt;
  return k;
}

// An account with one device, all keys real and derived from the number n.
struct TestAccount {
  SigningKey ik;
  SigningKey device;
  Key32 spk{};

  explicit TestAccount(std::uint8_t n)
      : ik(signing_key_from_seed(key_from_byte(n, 1))),
        device(signing_key_from_seed(key_from_byte(n, 2))),
        spk(x25519_public_of(key_from_byte(n, 3))) {}

  std::string account_id() const { return short_key_code(ik.public_key); }
  std::string device_id() const { return key_fingerprint_hex(device.public_key); }
  std::string ek() const { return b64(device.public_key); }

  DeviceEntry device_entry() const {
    std::string sig = b64(ik.sign(crypto::view_of(device_signed_text(device_id(), ek()))));
    return DeviceEntry{device_id(), ek(), sig};
  }
  RegisterPayload register_payload() const {
    RegisterPayload p;
    p.account_id = account_id();
    p.nickname_hash = "0123456789abcdef";
    p.ik = b64(ik.public_key);
    p.ikdh = b64(x25519_public_of(key_from_byte(0x40, 4)));
    p.spk_epoch = 0;
    p.spk = b64(spk);
    p.spk_sig = b64(ik.sign(spk));
    p.opk_batch = {OpkEntry{1, b64(x25519_public_of(key_from_byte(0x41, 5)))}};
    p.devices = {device_entry()};
    return p;
  }
  static Frame register_frame(const RegisterPayload& p) {
    return frame_with_payload(new_frame(FrameKind::Register), register_payload_to_json(p));
  }
  Frame register_frame() const { return register_frame(register_payload()); }

  AuthPayload auth_payload(const std::string& node_fp, std::uint64_t ts) const {
    AuthPayload a;
    a.device_id = device_id();
    a.ts = ts;
    a.nonce = auth_nonce(ts, a.device_id);
    a.sig = b64(device.sign(crypto::view_of(auth_signed_text(node_fp, ts, a.nonce))));
    return a;
  }
  static Frame auth_frame(const AuthPayload& a) {
    return frame_with_payload(new_frame(FrameKind::Auth), auth_payload_to_json(a));
  }
  Frame auth_frame(const std::string& node_fp, std::uint64_t ts = now_ms()) const {
    return auth_frame(auth_payload(node_fp, ts));
  }
};

// The ErrorPayload of an err frame; empty for any other frame.
inline std::optional<ErrorPayload> error_of(const std::optional<Frame>& f) {
  if (!f || f->kind != FrameKind::Err || !f->payload) return std::nullopt;
  ErrorPayload e;
  e.ref_mid = f->payload->get_string("ref_mid").value_or("");
  e.msg = f->payload->get_string("msg").value_or("");
  auto code = error_code_from_name(f->payload->get_string("code").value_or(""));
  if (!code) return std::nullopt;
  e.code = *code;
  return e;
}

// Whether the frame is an "ack" with status "delivered" for ref_mid.
inline bool is_delivered_ack(const std::optional<Frame>& f, const std::string& ref_mid) {
  return f && f->kind == FrameKind::Ack && f->payload &&
         f->payload->get_string("ref_mid") == ref_mid &&
         f->payload->get_string("status") == std::optional<std::string>("delivered");
}

// Registers and authenticates the account's device on the client; true when both are acked.
inline bool register_and_auth(TestClient& c, const TestAccount& a, const std::string& node_fp) {
  Frame reg = a.register_frame();
  if (!is_delivered_ack(c.request(reg), reg.mid)) return false;
  Frame auth = a.auth_frame(node_fp);
  return is_delivered_ack(c.request(auth), auth.mid);
}

}  // namespace qv::relay::test
