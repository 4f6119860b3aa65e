// Helpers for tests of routing, storage, key packages and presence: accounts with several
// devices and a given one-time prekey stock, connected clients, and a way to read everything a
// client has been sent so far without waiting on a timer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/handlers.hpp"
#include "tests/relay/test_client.hpp"

namespace qv::relay::test {

// An account with `devices` devices and one-time prekeys with the given ids, keys derived from n.
struct Account {
  SigningKey ik;
  std::vector<SigningKey> devices;
  std::vector<std::uint32_t> opk_ids;

  explicit Account(std::uint8_t n, std::size_t device_count = 1,
                   std::vector<std::uint32_t> opks = {1})
      : ik(signing_key_from_seed(key_from_byte(n, 1))), opk_ids(std::move(opks)) {
    for (std::size_t i = 0; i < device_count; ++i) {
      devices.push_back(signing_key_from_seed(key_from_byte(n, static_cast<std::uint8_t>(10 + i))));
    }
  }

  std::string id() const { return short_key_code(ik.public_key); }
  std::string acct() const { return "acct:" + id(); }
  std::string device_id(std::size_t i = 0) const {
    return key_fingerprint_hex(devices[i].public_key);
  }

  Frame register_frame() const {
    RegisterPayload p;
    p.account_id = id();
    p.nickname_hash = "0123456789abcdef";
    p.ik = b64(ik.public_key);
    p.ikdh = b64(x25519_public_of(key_from_byte(0x40, 4)));
    Key32 spk = x25519_public_of(key_from_byte(0x42, 3));
    p.spk = b64(spk);
    p.spk_sig = b64(ik.sign(spk));
    for (std::uint32_t id : opk_ids)
      p.opk_batch.push_back(OpkEntry{id, b64(key_from_byte(0x43, 6))});
    for (const SigningKey& d : devices) {
      std::string dev = key_fingerprint_hex(d.public_key), ek = b64(d.public_key);
      p.devices.push_back({dev, ek, b64(ik.sign(crypto::view_of(device_signed_text(dev, ek))))});
    }
    return frame_with_payload(new_frame(FrameKind::Register), register_payload_to_json(p));
  }

  Frame auth_frame(const std::string& node_fp, std::uint64_t ts, std::size_t i = 0) const {
    AuthPayload a;
    a.device_id = device_id(i);
    a.ts = ts;
    a.nonce = auth_nonce(ts, a.device_id);
    a.sig = b64(devices[i].sign(crypto::view_of(auth_signed_text(node_fp, ts, a.nonce))));
    return frame_with_payload(new_frame(FrameKind::Auth), auth_payload_to_json(a));
  }
};

// A node whose clock the test moves and whose sweeps run only when the test ticks them.
class ClockedNode {
 public:
  explicit ClockedNode(NodeConfig base = {}) : node_(config(std::move(base))) {}

  std::uint64_t now() const { return clock_->load(); }
  void advance(std::uint64_t ms) { clock_->fetch_add(ms); }
  TestNode& node() { return node_; }
  NodeState& state() { return *node_.state(); }
  const std::string& fp() const { return node_.fp(); }

  std::unique_ptr<TestClient> connect(int receive_buffer = 0) {
    return std::make_unique<TestClient>(node_.port(), receive_buffer);
  }

  // Registers the account on a fresh connection (which stays unauthenticated).
  void register_account(const Account& a) {
    auto c = connect();
    Frame reg = a.register_frame();
    ASSERT_TRUE(is_delivered_ack(c->request(reg), reg.mid));
  }
  // A connection authenticated as device i of the account (registered before).
  std::unique_ptr<TestClient> login(const Account& a, std::size_t i = 0, int receive_buffer = 0) {
    auto c = connect(receive_buffer);
    Frame auth = a.auth_frame(fp(), now() + (seq_++), i);  // distinct nonces per login
    EXPECT_TRUE(is_delivered_ack(c->request(auth), auth.mid));
    return c;
  }
  void set_storage(const Account& a, bool enabled) {
    auto c = login(a);
    Frame f = frame_with_payload(new_frame(FrameKind::StoreSet), store_set_payload(enabled));
    ASSERT_TRUE(is_delivered_ack(c->request(f), f.mid));
    close(std::move(c));
  }
  // Closes the client and waits until the node has run its close sequence.
  void close(std::unique_ptr<TestClient> c) {
    std::size_t before = node_.connection_count();
    c.reset();
    ASSERT_TRUE(TestNode::eventually([&] { return node_.connection_count() < before; }));
  }

 private:
  NodeConfig config(NodeConfig c) {
    auto clock = clock_;
    c.clock = [clock] { return clock->load(); };
    c.run_sweeps = false;
    return c;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> clock_ =
      std::make_shared<std::atomic<std::uint64_t>>(now_ms());
  TestNode node_;
  std::uint64_t seq_ = 0;
};

// Every frame the node has queued for the client so far: a ping is answered after them, and
// the pong closes the list.
inline std::vector<Frame> drain(TestClient& c) {
  c.send(new_frame(FrameKind::Ping));
  std::vector<Frame> got;
  for (;;) {
    auto f = c.read_frame();
    if (!f) {
      ADD_FAILURE() << "no pong";
      return got;
    }
    if (f->kind == FrameKind::Pong) return got;
    got.push_back(std::move(*f));
  }
}

inline Frame msg_frame(const std::string& from, const std::string& to, bool store = false) {
  Frame f = frame_with_payload(frame_with_route(new_frame(FrameKind::Msg), from, to), "c2VhbGVk");
  f.store = store;
  return f;
}

inline Frame ack_of(const std::string& ref_mid, std::optional<std::string> from = std::nullopt,
                    AckStatus status = AckStatus::Delivered, bool opk_low = false) {
  AckPayload p;
  p.ref_mid = ref_mid;
  p.status = status;
  p.opk_low = opk_low;
  Frame f = frame_with_payload(new_frame(FrameKind::Ack), ack_payload_to_json(p));
  f.from = std::move(from);
  return f;
}

inline std::string code_of(const Frame& f) {
  return f.kind == FrameKind::Err && f.payload ? f.payload->get_string("code").value_or("") : "";
}

inline std::size_t pending_count(NodeState& s) {
  return s.pending.size();
}

}  // namespace qv::relay::test
