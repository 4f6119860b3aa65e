// Waiting in a coroutine for a callback that a stack thread will call once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "app/runtime/mailbox.hpp"

namespace qv::rtc {

struct Unit {};

// Calls start with a sending end, which the callback uses (or drops, which closes the wait).
template <class T, class Start>
boost::asio::awaitable<std::pair<Received, std::optional<T>>> await_callback(
    Start start, Clock::time_point deadline = Clock::time_point::max()) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_mailbox<T>(ex);
  start(std::move(tx));
  co_return co_await rx.receive(deadline);
}

// A pause that blocks no thread.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d);

}  // namespace qv::rtc
