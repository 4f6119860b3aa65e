/*
 * Hands events and follow-up steps to the StoreSaver's queue; after_save also carries a step's
 * result back to the waiting coroutine through a channel.
 */
#include "app/messaging/in_turn.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

void emit_in_turn(Context& ctx, std::string name, json::Value payload) {
  // Name and payload are moved out when the step runs, so it can run only once.
  ctx.saver().in_turn([&ctx, name = std::move(name), p = std::move(payload)]() mutable {
    ctx.events.emit(std::move(name), std::move(p));
  });
}

boost::asio::awaitable<SaveResult> after_save(StoreSaver& saver, AfterSaveStep then) {
  namespace asio = boost::asio;
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, SaveResult)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  saver.after_save([channel, then = std::move(then)](const SaveResult& saved) {
    // `then` is called whatever `saved` holds, so it must check for a failed save itself.
    channel->try_send(boost::system::error_code{}, then(saved));
  });
  // as_tuple returns a channel error as `ec` instead of throwing it.
  auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return err(ec.message());
  co_return std::move(result);
}

}  // namespace qv
