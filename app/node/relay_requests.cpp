// Requests on a node connection: a frame sent, and the frame that answers it awaited.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/node/relay_client.hpp"

namespace qv {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<Result<Frame, std::string>> relay_request(RelayClient client, Frame frame,
                                                    std::vector<FrameKind> expected_kinds) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplyChannel>(ex, 1);
  const std::string mid = frame.mid;
  if (!client.pending_replies()) co_return err(std::string(kConnectionClosed));
  auto& table = *client.pending_replies();
  // The entry exists before the frame leaves, so that even the fastest reply finds it.
  if (!table.insert(mid, PendingReply{std::move(expected_kinds), slot}))
    co_return err(std::string(kConnectionClosed));
  if (auto sent = send_frame(client, frame); !sent) {
    table.remove(mid);
    co_return err(std::move(sent).error());
  }
  asio::steady_timer timer(ex, client.request_timeout());
  auto outcome = co_await (slot->async_receive(as_result) || timer.async_wait(as_result));
  if (outcome.index() == 0) {
    auto [ec, reply] = std::move(std::get<0>(outcome));
    if (!ec) co_return std::move(reply);
    co_return err(std::string("connection closed while awaiting reply"));
  }
  table.remove(mid);
  co_return err(std::string("request timeout"));
}

awaitable<Result<Frame, std::string>> request_ack(RelayClient client, Frame frame) {
  return relay_request(std::move(client), std::move(frame), {FrameKind::Ack, FrameKind::Err});
}

}  // namespace qv
