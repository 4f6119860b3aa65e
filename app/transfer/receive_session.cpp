#include "app/transfer/receive_session.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "app/messaging/file_protocol.hpp"
#include "app/platform/files.hpp"
#include "app/transfer/await_callback.hpp"
#include "app/transfer/file_io.hpp"
#include "app/transfer/negotiation.hpp"

namespace qv::rtc {

namespace asio = boost::asio;

namespace {

std::string check_failed(std::uint64_t received, std::uint64_t size) {
  return "文件校验失败：收到 " + std::to_string(received) + " / 应收 " + std::to_string(size);
}

// What the channel handlers share with the session. Chunks go straight to the temporary file,
// so memory stays flat whatever the size of the file; the file is made only once the header
// has said how much is coming and the disk has room for it.
struct Incoming {
  explicit Incoming(std::filesystem::path dir) : downloads(std::move(dir)) {}

  std::mutex m;
  const std::filesystem::path downloads;
  std::optional<FileHeader> header;
  std::optional<PartFile> part;
  std::uint64_t received = 0;
  // The first thing that went wrong on the channel; nothing is taken after it.
  std::optional<std::string> failure;
  std::optional<MailboxSender<RtcResult<FileHeader>>> header_tx;
  // The completion, or the failure that ends the data early.
  std::optional<MailboxSender<RtcResult<void>>> done_tx;
  std::atomic<Clock::rep> last_data{0};
  struct Channel {
    std::shared_ptr<DataChannel> dc;
    bool close_asked = false;
    bool closed = false;
  };
  std::vector<Channel> channels;
  std::optional<MailboxSender<Unit>> closed_tx;  // rung whenever a channel closes
  bool ended = false;

  void channel_closed(std::size_t index) {
    std::lock_guard lock(m);
    if (index >= channels.size()) return;
    channels[index].closed = true;
    if (closed_tx) closed_tx->push(Unit{});
  }
  bool all_closed() {
    std::lock_guard lock(m);
    for (const auto& c : channels)
      if (!c.closed) return false;
    return true;
  }

  void on_message(bool binary, std::span<const std::uint8_t> data) {
    if (binary) return on_bytes(data);
    auto h = parse_file_header(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!h) return;
    if (h->t == "fmeta") return on_header(std::move(*h));
    if (h->t != "fdone") return;
    std::lock_guard lock(m);
    if (done_tx && !failure) done_tx->push(RtcResult<void>{});
    done_tx.reset();
  }

 private:
  // Bytes before the header are more than it announced, whatever it will say.
  void on_bytes(std::span<const std::uint8_t> data) {
    std::lock_guard lock(m);
    if (ended || failure) return;
    received += data.size();
    const std::uint64_t announced = header ? header->size : 0;
    if (received > announced) return fail(check_failed(received, announced));
    if (!part) return;  // the session has taken the file to check it
    if (auto w = part->append(data); !w) return fail("落盘失败：" + w.error());
    last_data.store(Clock::now().time_since_epoch().count());
  }

  // Only the first header counts.
  void on_header(FileHeader h) {
    std::lock_guard lock(m);
    if (ended || failure || header) return;
    if (auto room = free_space(downloads); room && *room < h.size)
      return fail("落盘失败：" + platform::os_error_text(ENOSPC));
    auto made = PartFile::create(downloads);
    if (!made) return fail("落盘失败：" + made.error());
    part.emplace(std::move(*made));
    header = h;
    if (header_tx) header_tx->push(std::move(h));
    header_tx.reset();
  }

  // Under the lock: ends the wait the session is in with `why` and drops what was written.
  void fail(std::string why) {
    failure = why;
    part.reset();
    if (header_tx)
      header_tx->push(err(std::move(why)));
    else if (done_tx)
      done_tx->push(err(std::move(why)));
    header_tx.reset();
    done_tx.reset();
  }
};

// Closing the channel tells the sender that the completion is here: it reports "sent" only
// then (see the sending side). Outside the lock, since a close may call back at once.
void close_channels(Incoming& in) {
  std::vector<std::shared_ptr<DataChannel>> open;
  {
    std::lock_guard lock(in.m);
    for (auto& c : in.channels)
      if (!c.close_asked) {
        c.close_asked = true;
        open.push_back(c.dc);
      }
  }
  for (auto& dc : open) dc->close();
}

// The stack closes a channel only once the other side has answered; closing the connection
// before that could cut off our own close on its way.
asio::awaitable<void> wait_channels_closed(Incoming& in, MailboxReceiver<Unit>& closed,
                                           std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!in.all_closed()) {
    auto [got, unit] = co_await closed.receive(deadline);
    if (got != Received::Value) co_return;
  }
}

struct Outcome {
  std::string mid, name, path;
  std::uint64_t size = 0;
};

asio::awaitable<RtcResult<Outcome>> receive_file(PeerConnection& pc, Incoming& in,
                                                 std::shared_ptr<Incoming> shared,
                                                 SessionDescription remote,
                                                 MailboxSender<SignalPayload>& answers,
                                                 const ReceiveLimits& limits, std::string& mid) {
  auto ex = co_await asio::this_coro::executor;
  auto [header_tx, header_rx] = make_mailbox<RtcResult<FileHeader>>(ex);
  auto [done_tx, done_rx] = make_mailbox<RtcResult<void>>(ex);
  {
    std::lock_guard lock(in.m);
    in.header_tx = std::move(header_tx);
    in.done_tx = std::move(done_tx);
  }
  pc.on_data_channel([shared](std::shared_ptr<DataChannel> dc) {
    std::size_t index;
    {
      std::lock_guard lock(shared->m);
      if (shared->ended) return;
      index = shared->channels.size();
      shared->channels.push_back({dc});
    }
    dc->on_message([shared](bool binary, std::span<const std::uint8_t> data) {
      shared->on_message(binary, data);
    });
    dc->on_close([shared, index] { shared->channel_closed(index); });
    std::weak_ptr<DataChannel> weak = dc;
    dc->on_open([weak] {
      if (auto c = weak.lock()) (void)c->send_text(kReady);
    });
  });

  if (auto set = co_await set_remote(pc, std::move(remote)); !set) co_return err(std::move(set).error());
  auto answer = co_await make_description(pc, false);
  if (!answer) co_return err(std::move(answer).error());
  auto local = co_await set_local_and_gather(pc, std::move(*answer), limits.gathering);
  if (!local) co_return err(std::move(local).error());
  if (!answers.push(signal_from_answer(*local))) co_return err(std::string("信令发送失败"));

  auto [got, header] = co_await header_rx.receive(Clock::now() + limits.header);
  if (got == Received::Timeout) co_return err(std::string("等文件头超时"));
  if (got == Received::Closed) co_return err(std::string("文件头通道关闭"));
  if (!*header) co_return err(std::move(*header).error());
  const FileHeader& h = **header;
  mid = h.mid;

  // The limit runs from the last data received, so a long transfer that keeps moving is fine.
  auto header_at = Clock::now();
  for (;;) {
    auto last = Clock::time_point(Clock::duration(in.last_data.load()));
    auto deadline = std::max(last, header_at) + limits.idle;
    auto [done, finish] = co_await done_rx.receive(deadline);
    if (done == Received::Value) {
      if (!*finish) co_return err(std::move(*finish).error());
      close_channels(in);
      break;
    }
    if (done == Received::Closed) co_return err(std::string("完成信号丢失"));
    last = Clock::time_point(Clock::duration(in.last_data.load()));
    if (std::max(last, header_at) + limits.idle <= Clock::now()) co_return err(std::string("接收文件超时"));
  }

  std::optional<PartFile> file;
  std::uint64_t received;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(in.m);
    if (in.part) file.emplace(std::move(*in.part));
    in.part.reset();
    received = in.received;
    failure = in.failure;
  }
  if (failure) co_return err(std::move(*failure));
  if (received != h.size) co_return err(check_failed(received, h.size));

  if (!file) co_return err(std::string("落盘失败：the temporary file is gone"));
  Outcome out{h.mid, sanitize_file_name(h.name), {}, h.size};
  auto saved = file->commit_beside(in.downloads, sanitize_file_name(h.mid) + "_" + out.name);
  if (!saved) co_return err("落盘失败：" + saved.error());
  out.path = saved->string();
  co_return out;
}

}  // namespace

asio::awaitable<void> run_file_receive_session(PeerFactory make_peer, std::string account_id,
                                               SignalPayload offer, std::filesystem::path downloads,
                                               MailboxSender<SignalPayload> answers,
                                               FileEventSink emit, ReceiveLimits limits) {
  std::string mid;
  RtcResult<Outcome> outcome = err(std::string());
  std::shared_ptr<PeerConnection> pc;
  auto in = std::make_shared<Incoming>(downloads);
  auto [closed_tx, closed_rx] = make_mailbox<Unit>(co_await asio::this_coro::executor);
  in->closed_tx = std::move(closed_tx);
  // The offer is read before anything is built for it.
  if (auto remote = description_from_signal(offer); !remote) {
    outcome = err(std::move(remote).error());
  } else if (auto dir = platform::create_dirs(downloads); !dir) {
    outcome = err(std::move(dir).error());
  } else if (auto made = make_peer(); !made) {
    outcome = err("创建 PeerConnection 失败：" + made.error());
  } else {
    pc = *made;
    outcome = co_await receive_file(*pc, *in, in, std::move(*remote), answers, limits, mid);
  }
  close_channels(*in);
  co_await wait_channels_closed(*in, closed_rx, limits.channel_close);
  if (pc) pc->close();
  // The handlers hold the shared state and the state holds the channels: break the circle.
  std::vector<Incoming::Channel> channels;
  {
    std::lock_guard lock(in->m);
    in->ended = true;
    channels.swap(in->channels);
    in->part.reset();
    in->closed_tx.reset();
  }
  channels.clear();
  answers.reset();
  if (!emit) co_return;
  if (outcome)
    emit(file_received_payload(account_id, outcome->mid, outcome->name, outcome->path, outcome->size));
  else
    emit(file_receive_error_payload(account_id, outcome.error(), mid));
}

}  // namespace qv::rtc
