// Strangers on one home node: fresh accounts, each a light WebSocket client speaking the node
// protocol on 127.0.0.1, that register, authenticate and then send a recipient first texts
// really sealed to its bundle, as fast as their sockets take them, reading what the node answers.
// For the flood test and benchmark of a recipient that others send too much.
#pragma once

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/app_message.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "core/session/envelope.hpp"
#include "core/session/ratchet.hpp"
#include "core/session/x3dh.hpp"

namespace qv::flood {

// The bundle the node hands out for the identity (no one-time prekey).
inline PrekeyBundle bundle_of(const Identity& id) {
  PrekeyBundle b;
  b.ik = id.ik();
  b.ikdh = id.ikdh();
  b.spk_epoch = 0;
  b.spk = spk_public_for_epoch(id.seed, 0);
  b.spk_sig = id.signing_key.sign(b.spk);
  return b;
}

// Lets the process hold as many descriptors as it may: each stranger takes two.
inline void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

struct Stranger {
  std::string device_id;
  std::string register_text;
  SigningKey device;
  std::vector<std::string> texts;  // the msg frames, ready to send

  std::string auth_text(const std::string& node_fp) const {
    AuthPayload a;
    a.device_id = device_id;
    a.ts = now_ms();
    a.nonce = auth_nonce(a.ts, device_id);
    a.sig = base64_encode(device.sign(crypto::view_of(auth_signed_text(node_fp, a.ts, a.nonce))));
    return *serialize_frame(
        frame_with_payload(new_frame(FrameKind::Auth), auth_payload_to_json(a)));
  }
};

// Stranger number `index` (keys derived from it) with `count` texts of `chars` characters to
// the recipient's account.
inline Stranger make_stranger(std::uint32_t index, const PrekeyBundle& to,
                              const std::string& to_account, int count, std::size_t chars) {
  Key32 seed;
  seed.fill(0x5a);
  for (int i = 0; i < 4; ++i)
    seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
  Identity id = std::move(identity_from_seed(seed)).value();
  seed[4] = 0xd1;
  Stranger s{"", "", signing_key_from_seed(seed), {}};
  s.device_id = key_fingerprint_hex(s.device.public_key);

  RegisterPayload reg;
  reg.account_id = short_key_code(id.ik());
  reg.nickname_hash = "0123456789abcdef";
  reg.ik = base64_encode(id.ik());
  reg.ikdh = base64_encode(id.ikdh());
  reg.spk_epoch = 0;
  const Key32 spk = spk_public_for_epoch(id.seed, 0);
  reg.spk = base64_encode(spk);
  reg.spk_sig = base64_encode(id.signing_key.sign(spk));
  reg.opk_batch.push_back(OpkEntry{0, base64_encode(opk_public_for_index(id.seed, 0))});
  const std::string ek = base64_encode(s.device.public_key);
  reg.devices.push_back(DeviceEntry{
      s.device_id, ek,
      base64_encode(id.signing_key.sign(crypto::view_of(device_signed_text(s.device_id, ek))))});
  s.register_text = *serialize_frame(
      frame_with_payload(new_frame(FrameKind::Register), register_payload_to_json(reg)));

  Session session = std::move(initiate_session(id, to)).value();
  for (int i = 0; i < count; ++i) {
    AppMessage m = new_app_message(AppMessageType::ChatText,
                                   json::Value::object({{"text", std::string(chars, 'f')}}));
    std::string plain = *serialize_app_message(m);
    auto envelope = std::move(ratchet_encrypt(session, crypto::view_of(plain))).value();
    Frame f = frame_with_route(new_frame(FrameKind::Msg), s.device_id, "acct:" + to_account);
    f.mid = m.id;
    f.payload = envelope_to_msg_payload(envelope);
    f.store = true;
    s.texts.push_back(*serialize_frame(f));
  }
  zeroize_identity(id);
  return s;
}

// What the strangers heard; counted from their own threads.
struct FloodTally {
  std::atomic<int> ready{0};   // registered and authenticated
  std::atomic<int> failed{0};  // could not connect, register or authenticate
  std::atomic<long> sent{0};
  std::atomic<long> offline{0};  // "E_OFFLINE": no device took it
  std::atomic<long> stored{0};   // "E_STORED"
  std::atomic<long> other_errors{0};
  std::atomic<long> delivered{0};  // the recipient's acknowledgements
  std::atomic<int> finished{0};    // sent every text
};

// Runs the strangers on threads of its own; released, it closes every connection.
class StrangerFlood {
 public:
  StrangerFlood(std::uint16_t port, std::string node_fp, std::vector<Stranger> strangers,
                unsigned threads = 2)
      : port_(port), node_fp_(std::move(node_fp)), strangers_(std::move(strangers)) {
    raise_descriptor_limit();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~StrangerFlood() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  StrangerFlood(const StrangerFlood&) = delete;
  StrangerFlood& operator=(const StrangerFlood&) = delete;

  // Every stranger connects and, once authenticated, sends all its texts.
  void start() {
    for (Stranger& s : strangers_) {
      auto strand = boost::asio::make_strand(io_);
      boost::asio::co_spawn(strand, run(s), boost::asio::detached);
    }
  }
  std::size_t size() const { return strangers_.size(); }
  const FloodTally& tally() const { return tally_; }

 private:
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  static constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

  static boost::asio::awaitable<std::optional<Frame>> read_frame(Ws& ws) {
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    if (ec) co_return std::nullopt;
    auto f = parse_frame(boost::beast::buffers_to_string(buffer.data()));
    if (!f) co_return std::nullopt;
    co_return std::move(*f);
  }

  static bool acked(const std::optional<Frame>& f) { return f && f->kind == FrameKind::Ack; }

  boost::asio::awaitable<void> reader(std::shared_ptr<Ws> ws) {
    while (auto f = co_await read_frame(*ws)) {
      if (f->kind == FrameKind::Ack) {
        tally_.delivered++;
      } else if (f->kind == FrameKind::Err && f->payload) {
        const auto code = f->payload->get_string("code").value_or("");
        if (code == "E_OFFLINE") {
          tally_.offline++;
        } else if (code == "E_STORED") {
          tally_.stored++;
        } else {
          tally_.other_errors++;
        }
      }
    }
  }

  boost::asio::awaitable<void> run(Stranger& s) {
    auto ws = std::make_shared<Ws>(co_await boost::asio::this_coro::executor);
    ws->read_message_max(4u << 20);
    const boost::asio::ip::tcp::endpoint node(boost::asio::ip::make_address("127.0.0.1"), port_);
    auto [cec] = co_await boost::beast::get_lowest_layer(*ws).async_connect(node, nothrow);
    if (cec) {
      tally_.failed++;
      co_return;
    }
    auto [hec] = co_await ws->async_handshake("127.0.0.1", "/", nothrow);
    if (hec) {
      tally_.failed++;
      co_return;
    }
    ws->text(true);
    for (const std::string& text : {s.register_text, s.auth_text(node_fp_)}) {
      auto [wec, n] = co_await ws->async_write(boost::asio::buffer(text), nothrow);
      if (wec || !acked(co_await read_frame(*ws))) {
        tally_.failed++;
        co_return;
      }
    }
    tally_.ready++;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, reader(ws),
                          boost::asio::detached);
    for (const std::string& text : s.texts) {
      auto [wec, n] = co_await ws->async_write(boost::asio::buffer(text), nothrow);
      if (wec) co_return;
      tally_.sent++;
    }
    tally_.finished++;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::uint16_t port_;
  std::string node_fp_;
  std::vector<Stranger> strangers_;
  FloodTally tally_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::flood
