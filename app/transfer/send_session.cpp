#include "app/transfer/send_session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "app/messaging/file_protocol.hpp"
#include "app/transfer/await_callback.hpp"
#include "app/transfer/negotiation.hpp"

namespace qv::rtc {

namespace asio = boost::asio;

namespace {

// The peer's first "ready" fires the notifier with true; a closed channel fires it with false.
// A channel released without either leaves the mailbox closed and empty.
struct ReadySlot {
  std::mutex m;
  std::optional<MailboxSender<bool>> sender;
  void fire() { settle(true); }
  void drop() { settle(false); }

 private:
  void settle(bool ready) {
    std::lock_guard lock(m);
    if (sender) sender->push(ready);
    sender.reset();
  }
};

struct ClosePeer {
  std::shared_ptr<PeerConnection> pc;
  ~ClosePeer() { pc->close(); }
};

class Sender {
 public:
  Sender(std::shared_ptr<DataChannel> dc, const SendLimits& limits, MailboxReceiver<Unit> wake,
         std::shared_ptr<std::atomic<bool>> closed)
      : dc_(std::move(dc)), limits_(limits), wake_(std::move(wake)), closed_(std::move(closed)) {}

  // Waits while more than `limit` bytes sit in the channel's buffer, for as long as the buffer
  // keeps shrinking within the stall limit.
  asio::awaitable<RtcResult<void>> wait_buffer_at_most(std::uint64_t limit) {
    auto deadline = Clock::now() + limits_.stalled;
    std::uint64_t last = dc_->buffered_amount();
    for (;;) {
      std::uint64_t amount = dc_->buffered_amount();
      if (amount <= limit) co_return RtcResult<void>{};
      if (closed_->load()) co_return err(std::string("发送失败：channel closed"));
      auto now = Clock::now();
      if (amount < last) {
        last = amount;
        deadline = now + limits_.stalled;
      }
      if (now >= deadline) co_return err(std::string("发送失败：the channel's buffer did not drain"));
      // webrtcbin raises its low-water signal only now and then, so a short poll does the
      // pacing and the signal merely wakes us sooner.
      (void)co_await wake_.receive(std::min(deadline, now + std::chrono::milliseconds(1)));
    }
  }

  // An empty buffer means only that the stack has handed the bytes to its transport, which may
  // still lose them to a close. The receiver closes the channel once it has the completion, so
  // that close is what tells that the whole file arrived.
  asio::awaitable<RtcResult<void>> wait_peer_close() {
    const auto deadline = Clock::now() + limits_.stalled;
    while (!closed_->load()) {
      auto now = Clock::now();
      if (now >= deadline) co_return err(std::string("发送失败：the peer did not confirm the end of the file"));
      (void)co_await wake_.receive(std::min(deadline, now + std::chrono::milliseconds(10)));
    }
    co_return RtcResult<void>{};
  }

  RtcResult<void> send_text(const std::string& text) {
    auto r = dc_->send_text(text);
    if (!r) return err("发送失败：" + r.error());
    return {};
  }

  asio::awaitable<RtcResult<void>> send_file(const FileSource& file,
                                             const std::function<void(std::uint64_t)>& progress) {
    for (std::uint64_t off = 0; off < file.size();) {
      auto room = co_await wait_buffer_at_most(limits_.high_water);
      if (!room) co_return room;
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_CHUNK_SIZE, file.size() - off));
      auto chunk = file.read_at(off, len);
      if (!chunk) co_return err("读取文件失败：" + chunk.error());
      auto sent = dc_->send_binary(std::move(*chunk));
      if (!sent) co_return err("发送失败：" + sent.error());
      if (progress) progress(len);
      off += len;
    }
    co_return RtcResult<void>{};
  }

 private:
  std::shared_ptr<DataChannel> dc_;
  const SendLimits& limits_;
  MailboxReceiver<Unit> wake_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace

asio::awaitable<RtcResult<void>> run_file_send_session(
    PeerFactory make_peer, std::string mid, std::string name, FileSource file,
    MailboxSender<SignalPayload> signals, MailboxReceiver<SignalPayload> answers,
    std::function<void(std::uint64_t)> progress, SendLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto made = make_peer();
  if (!made) co_return err("创建 PeerConnection 失败：" + made.error());
  ClosePeer closer{*made};
  PeerConnection& pc = **made;

  auto channel = pc.create_data_channel("file-" + mid);
  if (!channel) co_return err("创建 DataChannel 失败：" + channel.error());
  std::shared_ptr<DataChannel> dc = *channel;

  auto [ready_tx, ready_rx] = make_mailbox<bool>(ex);
  auto [wake_tx, wake_rx] = make_mailbox<Unit>(ex);
  auto slot = std::make_shared<ReadySlot>();
  slot->sender = std::move(ready_tx);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<DataChannel> weak = dc;
  dc->on_open([weak] {
    if (auto c = weak.lock()) (void)c->send_text(kReady);
  });
  dc->on_message([slot](bool, std::span<const std::uint8_t> data) {
    if (is_peer_ready(data)) slot->fire();
  });
  dc->on_close([slot, closed, wake_tx] {
    closed->store(true);
    slot->drop();
    wake_tx.push(Unit{});
  });
  dc->on_buffered_low([wake_tx] { wake_tx.push(Unit{}); });
  dc->set_buffered_low_threshold(limits.low_water);
  slot.reset();

  auto offer = co_await make_description(pc, true);
  if (!offer) co_return err(std::move(offer).error());
  auto local = co_await set_local_and_gather(pc, std::move(*offer), limits.gathering);
  if (!local) co_return err(std::move(local).error());
  if (!signals.push(signal_from_offer(*local))) co_return err(std::string("信令发送失败"));

  std::optional<SignalPayload> answer;
  auto answer_deadline = Clock::now() + limits.answer;
  while (!answer) {
    auto [got, signal] = co_await answers.receive(answer_deadline);
    if (got != Received::Value) co_return err(std::string("等待 answer 超时/对端断开"));
    if (signal->kind == "answer") answer = std::move(signal);
  }
  auto remote = description_from_signal(*answer);
  if (!remote) co_return err(std::move(remote).error());
  if (auto set = co_await set_remote(pc, std::move(*remote)); !set) co_return set;

  auto ready = co_await ready_rx.receive(Clock::now() + limits.channel_ready);
  if (ready.first == Received::Closed) co_return err(std::string("通道状态：channel closed"));
  if (ready.first == Received::Timeout) co_return err(std::string("等通道打开超时"));
  if (!*ready.second) co_return err(std::string("通道未就绪"));

  Sender sender(dc, limits, std::move(wake_rx), closed);
  if (auto r = sender.send_text(serialize_file_header(file_meta(mid, name, file.size()))); !r) co_return r;
  if (auto r = co_await sender.send_file(file, progress); !r) co_return r;
  if (auto r = sender.send_text(serialize_file_header(file_done())); !r) co_return r;
  // Nothing may be cut off by the close: the last chunks and the completion leave first.
  if (auto r = co_await sender.wait_buffer_at_most(0); !r) co_return r;
  if (auto r = co_await sender.wait_peer_close(); !r) co_return r;
  co_await pause_for(limits.close_grace);
  co_return RtcResult<void>{};
}

}  // namespace qv::rtc
