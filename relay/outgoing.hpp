// One connection's outgoing queue: first in first out, filled from any thread, drained by the
// connection's writer task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace qv::relay {

class OutgoingQueue {
 public:
  // max_bytes bounds the text held and not yet taken by the writer. A delivery that would pass
  // it is refused (offer), so that what others send a slow reader never cuts it off. Replies and
  // notices (push) may pass it, up to twice the bound: a push beyond that closes the queue and
  // calls on_overflow once, so that a peer that never reads what it asked for cannot exhaust
  // memory.
  OutgoingQueue(boost::asio::any_io_executor ex, std::size_t max_bytes);

  // Called (from the pushing thread) when a push overflows the queue.
  void set_on_overflow(std::function<void()> f);

  enum class Offer { Queued, Full, Closed };
  // Appends one delivery when the text held stays within the bound; nothing changes otherwise.
  Offer offer(std::string text);

  // Makes the texts of a long answer one at a time, as the writer gets to them; empty at the end.
  using Source = std::function<std::optional<std::string>()>;

  // Appends one reply or notice; false when the queue is closed (the message is dropped).
  bool push(std::string text);
  // Appends a source: the writer writes its texts in place, each before asking for the next, so
  // they never count against the bound. False when the queue is closed.
  bool push_source(Source source);
  // Closes the queue: later pushes fail and the writer's next() gives nothing. Queued messages
  // are dropped.
  void close();
  bool closed() const;
  bool overflowed() const;
  std::size_t queued_bytes() const;

  // The next message, waiting for one; empty once the queue is closed.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  mutable std::mutex mutex_;
  std::deque<std::variant<std::string, Source>> items_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> on_overflow_;
  Doorbell doorbell_;
};

using OutgoingSender = std::shared_ptr<OutgoingQueue>;

}  // namespace qv::relay
