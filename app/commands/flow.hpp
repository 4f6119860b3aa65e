// The message flow's runtime parts that live as long as a Context: the coalesced saves of the
// store and the way to the current node connection.
#pragma once

#include <functional>
#include <mutex>

#include "app/commands/node_link.hpp"
#include "app/commands/store_saver.hpp"
#include "app/state/app.hpp"
#include "core/json/value.hpp"

namespace qv {

class Flow {
 public:
  explicit Flow(App& app) : saver_(app), source_([&app] { return relay_slot_link(app); }) {}

  StoreSaver& saver() { return saver_; }

  // The current node connection; null when there is none.
  NodeLinkPtr link() const {
    std::lock_guard lock(mutex_);
    return source_ ? source_() : nullptr;
  }
  // Where link() finds the connection (the `relay` slot, or a test's fake connection).
  void set_link_source(std::function<NodeLinkPtr()> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }

  // The file transfer's handler of incoming "rtc.signal" bodies (sender's account id, body);
  // called on the node connection's reader with no lock held. Absent: signals are only
  // acknowledged.
  using RtcSignalHandler = std::function<void(const std::string&, const json::Value&)>;
  void set_rtc_signal_handler(RtcSignalHandler h) {
    std::lock_guard lock(mutex_);
    rtc_ = std::move(h);
  }
  RtcSignalHandler rtc_signal_handler() const {
    std::lock_guard lock(mutex_);
    return rtc_;
  }

  // Saves and sends what is pending; called before the runtime stops.
  void stop() { saver_.stop(); }

 private:
  StoreSaver saver_;
  mutable std::mutex mutex_;
  std::function<NodeLinkPtr()> source_;
  RtcSignalHandler rtc_;
};

}  // namespace qv
