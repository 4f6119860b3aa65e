// Where the message flow finds the current node connection (the `relay` slot, or a test's
// fake connection), and where the file transfer takes the "rtc.signal" bodies it is sent.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "app/node/node_link.hpp"
#include "core/json/value.hpp"

namespace qv {

class LinkSource {
 public:
  explicit LinkSource(std::function<NodeLinkPtr()> source) : source_(std::move(source)) {}

  // The current node connection; null when there is none.
  NodeLinkPtr link() const {
    std::lock_guard lock(mutex_);
    return source_ ? source_() : nullptr;
  }
  void set(std::function<NodeLinkPtr()> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }

  // The handler of incoming "rtc.signal" bodies (sender's account id, body); called on the
  // node connection's reader with no lock held. Absent: signals are only acknowledged.
  using RtcSignalHandler = std::function<void(const std::string&, const json::Value&)>;
  void set_rtc_signal_handler(RtcSignalHandler h) {
    std::lock_guard lock(mutex_);
    rtc_ = std::move(h);
  }
  RtcSignalHandler rtc_signal_handler() const {
    std::lock_guard lock(mutex_);
    return rtc_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<NodeLinkPtr()> source_;
  RtcSignalHandler rtc_;
};

}  // namespace qv
