#include "relay/outgoing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::relay {

OutgoingQueue::OutgoingQueue(boost::asio::any_io_executor ex, std::size_t max_bytes)
    : max_bytes_(max_bytes), doorbell_(std::move(ex), 1) {}

void OutgoingQueue::set_on_overflow(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  on_overflow_ = std::move(f);
}

OutgoingQueue::Offer OutgoingQueue::offer(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::Closed;
    if (bytes_ + text.size() > max_bytes_) return Offer::Full;
    bytes_ += text.size();
    items_.push_back(std::move(text));
  }
  doorbell_.try_send(boost::system::error_code{});
  return Offer::Queued;
}

bool OutgoingQueue::push(std::string text) {
  std::function<void()> overflow;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (bytes_ + text.size() > 2 * max_bytes_) {
      closed_ = true;
      overflowed_ = true;
      items_.clear();
      bytes_ = 0;
      overflow = std::move(on_overflow_);
    } else {
      bytes_ += text.size();
      items_.push_back(std::move(text));
    }
  }
  if (overflow) {
    doorbell_.close();
    overflow();
    return false;
  }
  // A full doorbell already has a wake-up pending; one is enough.
  doorbell_.try_send(boost::system::error_code{});
  return true;
}

bool OutgoingQueue::push_source(Source source) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.emplace_back(std::move(source));
  }
  doorbell_.try_send(boost::system::error_code{});
  return true;
}

void OutgoingQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    bytes_ = 0;
    on_overflow_ = nullptr;
  }
  doorbell_.close();
}

bool OutgoingQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool OutgoingQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::size_t OutgoingQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

boost::asio::awaitable<std::optional<std::string>> OutgoingQueue::next() {
  for (;;) {
    Source source;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::nullopt;
      if (!items_.empty()) {
        if (auto* text = std::get_if<std::string>(&items_.front())) {
          std::string out = std::move(*text);
          items_.pop_front();
          bytes_ -= out.size();
          co_return out;
        }
        source = std::move(std::get<Source>(items_.front()));
        items_.pop_front();
      }
    }
    if (source) {
      // Called with no lock held: the source takes locks of the node.
      std::optional<std::string> text = source();
      if (!text) continue;
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::nullopt;
      items_.emplace_front(std::move(source));
      co_return text;
    }
    auto [ec] = co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

}  // namespace qv::relay
