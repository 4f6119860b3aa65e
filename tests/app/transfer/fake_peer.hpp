// A peer connection without a network: a data channel is a pair of in-memory ends, one for the
// session under test and one that the test drives as the other side.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/messaging/file_protocol.hpp"
#include "app/transfer/peer.hpp"

namespace qv::testing {

struct FakeMessage {
  bool binary;
  std::string data;
};

class FakeChannel : public rtc::DataChannel, public std::enable_shared_from_this<FakeChannel> {
 public:
  // Two connected ends, not open yet.
  static std::pair<std::shared_ptr<FakeChannel>, std::shared_ptr<FakeChannel>> pair() {
    auto a = std::make_shared<FakeChannel>(), b = std::make_shared<FakeChannel>();
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  void on_open(std::function<void()> h) override {
    open_ = std::move(h);
    if (is_open_) fire_open();
  }
  void on_message(std::function<void(bool, std::span<const std::uint8_t>)> h) override {
    message_ = std::move(h);
  }
  void on_close(std::function<void()> h) override { close_ = std::move(h); }
  void on_buffered_low(std::function<void()> h) override { low_ = std::move(h); }
  void set_buffered_low_threshold(std::uint64_t) override {}
  std::uint64_t buffered_amount() override { return buffered; }

  rtc::RtcResult<void> send_text(std::string_view t) override { return send(false, std::string(t)); }
  rtc::RtcResult<void> send_binary(Bytes b) override { return send(true, std::string(b.begin(), b.end())); }
  void close() override {
    if (closed_) return;
    closed_ = true;
    if (close_) close_();
    if (auto p = peer_.lock()) p->close();
  }

  void open() {
    is_open_ = true;
    fire_open();
  }
  bool closed() const { return closed_; }
  // Lets go of the session's handlers without closing, as a stack that tears a channel down
  // without reporting its close does.
  void drop_handlers() {
    message_ = nullptr;
    close_ = nullptr;
    low_ = nullptr;
  }
  // What this end received, in order.
  std::vector<FakeMessage> received;
  // What buffered_amount reports; a large value holds the sender back.
  std::uint64_t buffered = 0;
  // Once this many messages have arrived here, the channel closes.
  std::size_t close_after = SIZE_MAX;
  // Called for each message this end receives, after it was recorded.
  std::function<void(FakeChannel&, const FakeMessage&)> script;

 private:
  rtc::RtcResult<void> send(bool binary, std::string data) {
    if (closed_) return err(std::string("channel closed"));
    auto p = peer_.lock();
    if (!p) return err(std::string("channel closed"));
    p->deliver(FakeMessage{binary, std::move(data)});
    return {};
  }
  void deliver(FakeMessage m) {
    if (closed_) return;
    received.push_back(m);
    if (message_) message_(m.binary, std::span(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()));
    if (script) script(*this, m);
    if (received.size() >= close_after) close();
  }
  void fire_open() {
    if (open_) {
      auto f = std::move(open_);
      open_ = nullptr;
      f();
    }
  }
  std::weak_ptr<FakeChannel> peer_;
  std::function<void()> open_, close_, low_;
  std::function<void(bool, std::span<const std::uint8_t>)> message_;
  bool is_open_ = false, closed_ = false;
};

// Connects as soon as both descriptions are set: the session's channel end and the test's end
// open, the test's end going to `remote`.
class FakePeer : public rtc::PeerConnection {
 public:
  bool gathers = true;
  // For a receiving session: the test's end of the channel that "the peer" opens.
  std::function<void(std::shared_ptr<FakeChannel>)> on_connect;
  std::shared_ptr<FakeChannel> remote;
  // For a sending session: sets up the test's end when the session makes its channel. By
  // default that end answers "ready" with "ready" and, as a receiver does, closes the channel
  // once the completion is in (unless `confirms_end` is off).
  bool confirms_end = true;
  std::function<void(FakeChannel&)> prepare_remote = [this](FakeChannel& end) {
    end.script = [this](FakeChannel& c, const FakeMessage& m) {
      if (m.binary) return;
      if (m.data == "ready") (void)c.send_text("ready");
      auto header = rtc::parse_file_header(m.data);
      if (confirms_end && header && header->t == "fdone") c.close();
    };
  };
  bool closed = false;

  rtc::RtcResult<std::shared_ptr<rtc::DataChannel>> create_data_channel(const std::string& label) override {
    label_ = label;
    auto [a, b] = FakeChannel::pair();
    local_ = a;
    remote = b;
    if (prepare_remote) prepare_remote(*b);
    return std::shared_ptr<rtc::DataChannel>(a);
  }
  void on_data_channel(std::function<void(std::shared_ptr<rtc::DataChannel>)> h) override {
    data_channel_ = std::move(h);
  }
  void create_offer(Made done) override { done(rtc::SessionDescription{rtc::SdpType::Offer, kSdp}); }
  void create_answer(Made done) override { done(rtc::SessionDescription{rtc::SdpType::Answer, kSdp}); }
  void set_local_description(rtc::SessionDescription d, Done done) override {
    local_desc_ = std::move(d);
    done({});
    connect_if_ready();
  }
  void set_remote_description(rtc::SessionDescription, Done done) override {
    has_remote_ = true;
    done({});
    connect_if_ready();
  }
  void on_gathering_complete(std::function<void()> h) override {
    if (gathers) h();
  }
  std::optional<rtc::SessionDescription> local_description() override { return local_desc_; }
  void close() override { closed = true; }
  const std::string& label() const { return label_; }
  std::shared_ptr<FakeChannel> local() const { return local_; }

  static constexpr const char* kSdp = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

 private:
  void connect_if_ready() {
    if (!local_desc_ || !has_remote_ || connected_) return;
    connected_ = true;
    if (local_) {  // we offered: both ends open, the test's end first
      remote->open();
      local_->open();
      return;
    }
    // we answer: the peer's channel arrives open already
    auto [a, b] = FakeChannel::pair();
    remote = b;
    a->open();
    b->open();
    if (data_channel_) data_channel_(a);
    if (on_connect) on_connect(b);
  }
  std::string label_;
  std::shared_ptr<FakeChannel> local_;
  std::optional<rtc::SessionDescription> local_desc_;
  bool has_remote_ = false, connected_ = false;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> data_channel_;
};

}  // namespace qv::testing
