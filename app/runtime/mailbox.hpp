// An unbounded queue between threads and one coroutine: any thread pushes through a sending
// end, one coroutine receives with an optional deadline. The queue closes when its last
// sending end is gone; a push fails once the receiving end is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/runtime/fifo.hpp"

namespace qv::rtc {

using Clock = std::chrono::steady_clock;

namespace detail {

template <class T>
struct MailboxState {
  explicit MailboxState(boost::asio::any_io_executor ex) : bell(std::move(ex), 1) {}
  std::mutex m;
  Fifo<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Holds at most one ring: a push that finds it full adds nothing, so no wake-up is lost.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;

  void ring() { bell.try_send(boost::system::error_code{}); }
};

}  // namespace detail

enum class Received { Value, Closed, Timeout };

template <class T>
class MailboxSender {
 public:
  MailboxSender() = default;
  explicit MailboxSender(std::shared_ptr<detail::MailboxState<T>> st)
      : hold_(std::make_shared<Hold>(std::move(st))) {}

  // False when the receiving end is gone (or this end is empty).
  bool push(T value) const {
    if (!hold_) return false;
    auto& st = *hold_->st;
    {
      std::lock_guard lock(st.m);
      if (st.receiver_gone) return false;
      st.items.push(std::move(value));
    }
    st.ring();
    return true;
  }
  explicit operator bool() const { return hold_ != nullptr; }
  void reset() { hold_.reset(); }

 private:
  // One Hold per sending end; copies of a MailboxSender share it.
  struct Hold {
    explicit Hold(std::shared_ptr<detail::MailboxState<T>> s) : st(std::move(s)) {
      std::lock_guard lock(st->m);
      ++st->senders;
    }
    ~Hold() {
      {
        std::lock_guard lock(st->m);
        --st->senders;
      }
      st->ring();
    }
    std::shared_ptr<detail::MailboxState<T>> st;
  };
  std::shared_ptr<Hold> hold_;
};

template <class T>
class MailboxReceiver {
 public:
  MailboxReceiver() = default;
  explicit MailboxReceiver(std::shared_ptr<detail::MailboxState<T>> st) : st_(std::move(st)) {}
  MailboxReceiver(MailboxReceiver&&) noexcept = default;
  MailboxReceiver& operator=(MailboxReceiver&& o) noexcept {
    release();
    st_ = std::move(o.st_);
    return *this;
  }
  ~MailboxReceiver() { release(); }

  // The next value; Closed once the queue is empty and every sending end is gone; Timeout when
  // the deadline passes first. A value already queued counts even when the deadline has passed.
  boost::asio::awaitable<std::pair<Received, std::optional<T>>> receive(
      Clock::time_point deadline = Clock::time_point::max()) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<boost::asio::steady_timer> timer;
    if (deadline != Clock::time_point::max()) {
      timer.emplace(ex, deadline);
      timer->async_wait([st = st_](boost::system::error_code ec) {
        if (!ec) st->ring();
      });
    }
    for (;;) {
      {
        std::lock_guard lock(st_->m);
        if (!st_->items.empty())
          co_return std::pair{Received::Value, std::optional<T>(st_->items.pop())};
        if (st_->senders == 0) co_return std::pair{Received::Closed, std::optional<T>()};
      }
      if (Clock::now() >= deadline) co_return std::pair{Received::Timeout, std::optional<T>()};
      co_await st_->bell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // A value already queued, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(st_->m);
    if (st_->items.empty()) return std::nullopt;
    return st_->items.pop();
  }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->receiver_gone = true;
    st_->items.clear();
  }
  std::shared_ptr<detail::MailboxState<T>> st_;
};

template <class T>
std::pair<MailboxSender<T>, MailboxReceiver<T>> make_mailbox(boost::asio::any_io_executor ex) {
  auto st = std::make_shared<detail::MailboxState<T>>(std::move(ex));
  return {MailboxSender<T>(st), MailboxReceiver<T>(st)};
}

}  // namespace qv::rtc
