// The one first-in-first-out queue under the back end's queues (the command lane, the saver's
// work, a connection's outgoing texts, the transfer's mailboxes, the frames that wait for a
// stranger's check). It keeps the total weight of what it holds (bytes, where a queue is
// bounded by them) so that bounds are checked without walking it. It takes no lock: each
// owner guards it together with the state that goes with it.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace qv {

// Every item weighs nothing: a queue bounded by count, or not at all.
struct Weightless {
  template <class T>
  std::size_t operator()(const T&) const {
    return 0;
  }
};

template <class T, class Weigh = Weightless>
class Fifo {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // The weight of everything queued.
  std::size_t weight() const { return weight_; }
  // What `item` would add to weight().
  static std::size_t weight_of(const T& item) { return Weigh{}(item); }

  void push(T item) {
    weight_ += weight_of(item);
    items_.push_back(std::move(item));
  }
  // Read only: an item changed in place would leave with another weight than it came with.
  const T& front() const { return items_.front(); }
  // Takes the oldest item; the queue must not be empty.
  T pop() {
    T item = std::move(items_.front());
    items_.pop_front();
    weight_ -= weight_of(item);
    return item;
  }
  void clear() {
    items_.clear();
    weight_ = 0;
  }

 private:
  std::deque<T> items_;
  std::size_t weight_ = 0;
};

}  // namespace qv
