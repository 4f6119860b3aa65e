// The one-time-prekey top-up in flight: one batch at a time waits for the node's answer, whose
// ack or err names the batch's mid.
#pragma once

#include <mutex>
#include <string>

namespace qv {

class TopUp {
 public:
  // False while another batch waits for its answer.
  bool begin(const std::string& mid) {
    std::lock_guard lock(mutex_);
    if (!mid_.empty()) return false;
    mid_ = mid;
    return true;
  }
  void answered(const std::string& mid) {
    std::lock_guard lock(mutex_);
    if (mid_ == mid) mid_.clear();
  }
  // A new connection starts with no batch in flight.
  void clear() {
    std::lock_guard lock(mutex_);
    mid_.clear();
  }

 private:
  std::mutex mutex_;
  std::string mid_;
};

}  // namespace qv
