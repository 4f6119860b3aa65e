/*
 * Seals messages and releases their frames in two steps. seal_and_keep advances the contact's
 * session and writes it in a store change; the three after-save functions then leave the frames
 * with the saver, whose callback runs hand_over with the outcome of the save. They differ in how
 * the result comes back: to a waiting coroutine, to a callback or to a blocked thread. outbox_send
 * joins both steps, and the sealing must come first because the save has to hold the advanced
 * session.
 */
#include "app/messaging/outbox.hpp"

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/messaging/sealing.hpp"

namespace qv {

namespace asio = boost::asio;

namespace {

SaveResult hand_over(const SaveResult& saved, const NodeLinkPtr& link,
                     const std::vector<Frame>& frames) {
  // A failed save returns before any frame is touched: a sealed frame must not leave while the
  // saved session is older than the one that sealed it.
  if (!saved) return saved;
  if (!link) return err(std::string("节点未连接"));
  for (const Frame& f : frames) TRY_VOID(link->send_frame(f));
  return {};
}

}  // namespace

Result<Frame, std::string> seal_and_keep(Context& ctx, UnlockedIdentity& u, const Outgoing& item) {
  auto s = u.sessions.find(item.account_id);
  if (s == u.sessions.end()) return err(std::string("会话不存在"));
  auto change = ctx.change_store();
  // Without a store the advanced session could not be kept, so nothing is sealed.
  if (!change.open()) return err(std::string(kStoreNotOpen));
  db::Db& db = change.db();
  const std::string to = item.to.empty() ? to_account(item.account_id) : item.to;
  auto frame = TRY(seal_to_frame(u, s->second, item.message,
                                 item.frame_mid.empty() ? new_mid() : item.frame_mid, to));
  // The session has advanced in memory whatever happens below; a frame that does not leave
  // leaves its header unused on the wire.
  if (change.keep(db::save_session(db, item.account_id, u.db_key.span(), s->second)) &&
      item.record)
    change.keep(db::insert_message(db, *item.record, item.account_id, u.db_key.span()));
  if (change.failed()) return err(change.result().error());
  return frame;
}

asio::awaitable<SaveResult> send_after_save(Context& ctx, NodeLinkPtr link,
                                            std::vector<Frame> frames) {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, SaveResult)>;
  // Room for one result lets try_send succeed even when the saver calls back before the coroutine
  // starts to receive; the shared pointer keeps the channel alive for both sides.
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  ctx.saver().after_save(
      [channel, link = std::move(link), frames = std::move(frames)](const SaveResult& saved) {
        channel->try_send(boost::system::error_code{}, hand_over(saved, link, frames));
      });
  auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return err(ec.message());
  co_return std::move(result);
}

void post_after_save(Context& ctx, NodeLinkPtr link, std::vector<Frame> frames, std::string what,
                     std::function<void(const SaveResult&)> done) {
  ctx.saver().after_save([link = std::move(link), frames = std::move(frames),
                                 what = std::move(what),
                                 done = std::move(done)](const SaveResult& saved) {
    SaveResult r = hand_over(saved, link, frames);
    if (!r) std::fprintf(stderr, "[outbox] %s 未发送：%s\n", what.c_str(), r.error().c_str());
    if (done) done(r);
  });
}

SaveResult send_after_save_blocking(Context& ctx, NodeLinkPtr link, std::vector<Frame> frames) {
  auto done = std::make_shared<std::promise<SaveResult>>();
  auto result = done->get_future();
  ctx.saver().after_save(
      [done, link = std::move(link), frames = std::move(frames)](const SaveResult& saved) {
        done->set_value(hand_over(saved, link, frames));
      });
  // The promise is fulfilled in the saver's callback, so a call made on the saver's thread would
  // wait for itself forever.
  return result.get();
}

asio::awaitable<SaveResult> outbox_send(Context& ctx, Outgoing item) {
  if (!ctx.link()) co_return err(std::string("节点未连接"));
  Frame frame;
  {
    // Held for the sealing only: the block ends before the co_await below, so the lock is not kept
    // across a suspension.
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) co_return err(std::string(kIdentityLocked));
    auto sealed = seal_and_keep(ctx, *ctx.app.unlocked_identity.value, item);
    if (!sealed) co_return err(std::move(sealed).error());
    frame = std::move(*sealed);
  }
  // The link is read again because it may have changed during the sealing. Failing here drops the
  // frame, with the session already advanced and written.
  NodeLinkPtr link = ctx.link();
  if (!link) co_return err(std::string("节点未连接"));
  std::vector<Frame> frames;
  frames.push_back(std::move(frame));
  co_return co_await send_after_save(ctx, std::move(link), std::move(frames));
}

asio::awaitable<SaveResult> seal_and_send(Context& ctx, const std::string& account_id,
                                          const AppMessage& message) {
  return outbox_send(ctx, Outgoing{account_id, message, {}, {}, std::nullopt});
}

}  // namespace qv
