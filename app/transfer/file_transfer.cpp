/*
 * Runs file transfers as detached coroutines, two for each direction: one drives the session, the
 * other passes the session's signals on to the contact as sealed messages. The two are joined by a
 * mailbox, and the forwarding one ends when that mailbox yields no more values. Incoming signals
 * enter through handle_rtc_signal, which hands an answer to the waiting sender or starts a receive
 * for an offer. The sets `sending_files` and `receiving_files` allow one transfer per contact in
 * each direction; a contact is entered before its tasks start and removed when the transfer ends
 * or fails to start.
 */
#include "app/transfer/file_transfer.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/messaging/file_protocol.hpp"
#include "app/messaging/outbox.hpp"
#include "app/platform/account_id.hpp"
#include "app/runtime/mailbox.hpp"
#include "app/store/rows.hpp"
#include "app/transfer/file_events.hpp"
#include "app/transfer/file_io.hpp"
#include "app/transfer/gst_peer.hpp"
#include "app/transfer/receive_session.hpp"
#include "app/transfer/send_session.hpp"
#include "core/protocol/app_message.hpp"

namespace qv {

namespace asio = boost::asio;
using rtc::SignalPayload;

namespace {


rtc::PeerFactory peer_factory(const Context& ctx) {
  return rtc::gst_peer_factory(rtc::RtcSettings{.loopback_candidates = ctx.settings.ice_loopback});
}

void emit_file_event(Context& ctx, json::Value payload) {
  ctx.events.emit(rtc::kFileEvent, std::move(payload));
}

void forget_sending(Context& ctx, const std::string& account_id) {
  std::lock_guard lock(ctx.app.sending_files.mutex);
  ctx.app.sending_files.value.erase(account_id);
}

// Opens the file on the pool for blocking work; a job that fails without a system error
// reports "background task failed".
asio::awaitable<Result<rtc::FileSource, std::string>> open_on_pool(Context& ctx, std::string path) {
  // Shared between this coroutine and the job on the pool, which runs on another executor. It
  // stays empty if opening throws, and that is told apart from an opening that ran and returned a
  // system error.
  auto opened = std::make_shared<std::optional<Result<rtc::FileSource, std::string>>>();
  auto job = [opened, path = std::move(path)]() -> asio::awaitable<void> {
    opened->emplace(rtc::FileSource::open(path));
    co_return;
  };
  std::exception_ptr failed;
  try {
    co_await asio::co_spawn(ctx.blocking(), std::move(job), asio::use_awaitable);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed || !*opened) co_return err(std::string("background task failed"));
  co_return std::move(**opened);
}

// Each send is awaited before the next signal is taken, so signals leave in the order the session
// made them. A failed send does not end the loop.
asio::awaitable<void> forward_offer_task(Context& ctx, std::string account_id,
                                         rtc::MailboxReceiver<SignalPayload> signals) {
  for (;;) {
    auto [got, signal] = co_await signals.receive();
    if (got != rtc::Received::Value) co_return;
    auto sent = co_await send_rtc_signal(ctx, account_id, std::move(*signal));
    // The session is not told: it goes on waiting for its answer until its time limit.
    if (!sent) std::cerr << "[rtc] 信令发送失败：" << sent.error() << std::endl;
  }
}

asio::awaitable<void> forward_answer_task(Context& ctx, std::string account_id,
                                          rtc::MailboxReceiver<SignalPayload> answers) {
  for (;;) {
    auto [got, signal] = co_await answers.receive();
    if (got != rtc::Received::Value) co_return;
    auto sent = co_await send_rtc_signal(ctx, account_id, std::move(*signal));
    if (!sent) std::cerr << "[rtc] answer 发送失败：" << sent.error() << std::endl;
  }
}

asio::awaitable<void> file_send_task(Context& ctx, std::string mid, std::string name,
                                     rtc::FileSource file, std::string account_id,
                                     rtc::MailboxSender<SignalPayload> signals,
                                     rtc::MailboxReceiver<SignalPayload> answers) {
  // The progress function can be copied, so the count is shared and every copy adds to the same
  // one.
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::function<void(std::uint64_t)> report_file_progress = [&ctx, mid, total](std::uint64_t n) {
    // fetch_add returns the count before the addition, hence the second n: with 16384 counted and
    // 16384 more sent, the payload says 32768.
    const std::uint64_t now = total->fetch_add(n) + n;
    emit_file_event(ctx, rtc::file_progress_payload(mid, now));
  };
  auto outcome = co_await rtc::run_file_send_session(peer_factory(ctx), mid, name, std::move(file),
                                                     std::move(signals), std::move(answers),
                                                     std::move(report_file_progress),
                                                     ctx.settings.file_transfer.send);
  // The waiter goes before the contact leaves `sending_files`: until then no new transfer to
  // this contact can be accepted, so the entry removed here is always this transfer's own.
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (ctx.app.unlocked_identity.value)
      ctx.app.unlocked_identity.value->answer_waiters.erase(account_id);
  }
  forget_sending(ctx, account_id);
  // Reported last, when the contact is free again, so a page that starts the next file on hearing
  // this is not refused because of the old one.
  emit_file_event(ctx, outcome ? rtc::file_sent_payload(account_id, mid)
                               : rtc::file_send_error_payload(account_id, outcome.error(), mid));
}

bool is_contact(Context& ctx, const std::string& account_id) {
  std::lock_guard lock(ctx.app.db.mutex);
  // A store that is not open, a failed query and an unknown account all count as no contact, so
  // offers are refused in each of these cases.
  if (!ctx.app.db.value) return false;
  auto found = db::contact_device_id(*ctx.app.db.value, account_id);
  return found && found->has_value();
}

// Takes a place for a receive from the contact, or says why there is none. Anyone with a
// session can send an offer, and each one accepted holds a peer connection until it ends.
std::optional<std::string> admit_receive(Context& ctx, const std::string& account_id) {
  // Asked before `receiving_files` is locked, so the store's mutex and that one are never held
  // together here.
  if (!is_contact(ctx, account_id)) return account_id + " 不是联系人";
  const std::size_t most = ctx.settings.file_transfer.receive.at_once;
  std::lock_guard lock(ctx.app.receiving_files.mutex);
  auto& receiving = ctx.app.receiving_files.value;
  // The checks and the insert share one lock, so two offers arriving together cannot both take the
  // last place. With a limit of 3 and three contacts in the set, 3 >= 3 refuses a fourth; a
  // contact already in it gets the more exact reason first.
  if (receiving.count(account_id)) return account_id + " 已有文件正在接收";
  if (receiving.size() >= most) return "已有 " + std::to_string(most) + " 个文件正在接收";
  receiving.insert(account_id);
  return std::nullopt;
}

asio::awaitable<void> file_receive_task(Context& ctx, std::string account_id, SignalPayload offer,
                                        rtc::MailboxSender<SignalPayload> answers) {
  rtc::FileEventSink sink = [&ctx](json::Value payload) {
    emit_file_event(ctx, std::move(payload));
  };
  co_await rtc::run_file_receive_session(peer_factory(ctx), account_id, std::move(offer),
                                         ctx.data_dir() / "downloads", std::move(answers),
                                         std::move(sink), ctx.settings.file_transfer.receive);
  // Gives back the place that admit_receive took; until then further offers from this contact are
  // refused. The session reports its own outcome through the sink, so nothing is emitted here.
  std::lock_guard lock(ctx.app.receiving_files.mutex);
  ctx.app.receiving_files.value.erase(account_id);
}

}  // namespace

asio::awaitable<Answer> send_file(Context& ctx, std::string account_id_arg, std::string path) {
  const std::string account_id = normalize_account_id(account_id_arg);
  {
    std::lock_guard lock(ctx.app.sending_files.mutex);
    // The insert is both test and reservation, so two commands for one contact cannot both pass.
    // Every later return with an error has to call forget_sending, or the contact would stay
    // blocked.
    if (!ctx.app.sending_files.value.insert(account_id).second)
      co_return err(std::string("该联系人已有文件正在发送，请稍后再试"));
  }
  // The file is read chunk by chunk as it is sent; here it is opened and its size taken.
  auto file = co_await open_on_pool(ctx, path);
  if (!file) {
    forget_sending(ctx, account_id);
    co_return err("读取文件失败：" + file.error());
  }
  std::string name = rtc::file_name_from_path(path);
  std::string mid = new_mid();
  auto executor = co_await asio::this_coro::executor;
  auto [answer_in, answer_out] = rtc::make_mailbox<SignalPayload>(executor);
  {
    // The check and the new waiter share one lock, so the identity cannot be locked away between
    // them. The waiter is in place before the session that makes the offer is started, so even a
    // very quick answer finds it.
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) {
      // Takes the `sending_files` mutex while the identity's is held; code that needs both must
      // lock them in this order, or the two could deadlock.
      forget_sending(ctx, account_id);
      co_return err(std::string(kIdentityLocked));
    }
    ctx.app.unlocked_identity.value->answer_waiters[account_id] = std::move(answer_in);
  }
  auto [signal_in, signal_out] = rtc::make_mailbox<SignalPayload>(executor);
  asio::co_spawn(ctx.io(), forward_offer_task(ctx, account_id, std::move(signal_out)),
                 asio::detached);
  // Detached, so the command returns the mid while the transfer is still running. From here
  // file_send_task owns the open file and the clean-up of both the waiter and the reservation.
  asio::co_spawn(ctx.io(),
                 file_send_task(ctx, mid, std::move(name), std::move(*file), account_id,
                                std::move(signal_in), std::move(answer_out)),
                 asio::detached);
  co_return json::Value::object({{"mid", mid}});
}

asio::awaitable<Result<void, std::string>> send_rtc_signal(Context& ctx, std::string account_id,
                                                           SignalPayload signal) {
  // The message lives in this coroutine's frame, so it stays valid until seal_and_send has
  // finished.
  AppMessage message = new_app_message(AppMessageType::RtcSignal, rtc::signal_to_json(signal));
  co_return co_await seal_and_send(ctx, account_id, message);
}

void handle_rtc_signal(Context& ctx, const std::string& account_id, const json::Value& body) {
  auto signal = rtc::signal_from_json(body);
  if (!signal) return;
  if (signal->kind == "answer") {
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return;
    auto& waiters = ctx.app.unlocked_identity.value->answer_waiters;
    // The waiter stays in the map after a push and is removed by file_send_task. An answer for
    // which no transfer waits is dropped, and so is one whose mailbox no longer takes it.
    if (auto w = waiters.find(account_id); w != waiters.end()) (void)w->second.push(*signal);
    return;
  }
  if (signal->kind != "offer") return;
  // A refused offer gets no answer: the sender's wait for one ends its transfer.
  if (auto refused = admit_receive(ctx, account_id)) {
    std::cerr << "[rtc] 已拒收文件：" << *refused << std::endl;
    return;
  }
  // The contact's place is already taken here; file_receive_task releases it, so it must be
  // started for each offer that was admitted.
  auto [answer_in, answer_out] = rtc::make_mailbox<SignalPayload>(ctx.io().get_executor());
  asio::co_spawn(ctx.io(), forward_answer_task(ctx, account_id, std::move(answer_out)),
                 asio::detached);
  asio::co_spawn(ctx.io(), file_receive_task(ctx, account_id, std::move(*signal), std::move(answer_in)),
                 asio::detached);
}

void install_rtc_signal_handler(Context& ctx) {
  // The handler keeps a reference to the context, which must therefore outlive the handler's use
  // by the link source.
  ctx.link_source().set_rtc_signal_handler(
      [&ctx](const std::string& account_id, const json::Value& body) {
        handle_rtc_signal(ctx, account_id, body);
      });
}

}  // namespace qv
