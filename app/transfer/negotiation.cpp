/*
 * Turns the callback-style calls of a PeerConnection into coroutines that return a result. Each
 * negotiation step hands the stack a callback that pushes into a mailbox, waits on that mailbox,
 * and maps a missing or failed reply to an error text. An answering caller runs set_remote, then
 * make_description, then set_local_and_gather, passing each description on.
 */
#include "app/transfer/negotiation.hpp"

#include <boost/asio/steady_timer.hpp>

#include "app/transfer/await_callback.hpp"

namespace qv::rtc {

namespace asio = boost::asio;

namespace {

// Call this only when succeeded() is false: with Value it reads error(), which a good result does
// not have.
template <class T>
std::string stack_text(const std::pair<Received, std::optional<RtcResult<T>>>& r) {
  if (r.first == Received::Value) return r.second->error();
  return r.first == Received::Timeout ? "timed out" : "no reply";
}

template <class T>
bool succeeded(const std::pair<Received, std::optional<RtcResult<T>>>& r) {
  // The order matters: the optional is read only once Value says that a reply is there.
  return r.first == Received::Value && r.second->ok();
}

}  // namespace

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple returns the timer's error as a value, so a cancelled wait ends the pause early
  // instead of throwing here.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<RtcResult<SessionDescription>> set_local_and_gather(PeerConnection& pc,
                                                                    SessionDescription local,
                                                                    std::chrono::milliseconds limit) {
  // One deadline covers both waits: with a limit of 10 s, a set that takes 4 s leaves 6 s for
  // gathering.
  auto deadline = Clock::now() + limit;
  auto ex = co_await asio::this_coro::executor;
  auto [gathered_tx, gathered_rx] = make_mailbox<Unit>(ex);
  // The handler owns its sender, since it may still run after this coroutine has given up.
  pc.on_gathering_complete([tx = std::move(gathered_tx)] { tx.push(Unit{}); });
  auto set = co_await await_callback<RtcResult<void>>(
      [&](MailboxSender<RtcResult<void>> tx) {
        pc.set_local_description(std::move(local), [tx](RtcResult<void> r) { tx.push(std::move(r)); });
      },
      deadline);
  if (!succeeded(set)) co_return err("set_local_description 失败：" + stack_text(set));
  // The two notices come in either order; the description is complete only after both.
  auto gathered = co_await gathered_rx.receive(deadline);
  // A timeout and a closed mailbox give the same text.
  if (gathered.first != Received::Value) co_return err(std::string("本地描述缺失"));
  auto d = pc.local_description();
  if (!d) co_return err(std::string("本地描述缺失"));
  co_return std::move(*d);
}

asio::awaitable<RtcResult<void>> set_remote(PeerConnection& pc, SessionDescription remote) {
  auto set = co_await await_callback<RtcResult<void>>([&](MailboxSender<RtcResult<void>> tx) {
    pc.set_remote_description(std::move(remote), [tx](RtcResult<void> r) { tx.push(std::move(r)); });
  });
  if (!succeeded(set)) co_return err("set_remote_description 失败：" + stack_text(set));
  co_return RtcResult<void>{};
}

asio::awaitable<RtcResult<SessionDescription>> make_description(PeerConnection& pc, bool offer) {
  auto made = co_await await_callback<RtcResult<SessionDescription>>(
      [&](MailboxSender<RtcResult<SessionDescription>> tx) {
        // The sender is captured by value, so a late reply never touches this frame.
        auto done = [tx](RtcResult<SessionDescription> r) { tx.push(std::move(r)); };
        if (offer)
          pc.create_offer(done);
        else
          pc.create_answer(done);
      });
  if (!succeeded(made))
    co_return err(std::string(offer ? "create_offer 失败：" : "create_answer 失败：") + stack_text(made));
  co_return std::move(*made.second).value();
}

}  // namespace qv::rtc
