// Where the back end's events to the page go: the shell, the test bridge or the headless front.
#pragma once

#include <string>

#include "core/json/value.hpp"

namespace qv {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Any thread; never blocks, never waits on another thread (events are emitted while store
  // locks are held); keeps the order of each emitter's events. A lost event is not an error.
  virtual void emit(std::string name, json::Value payload) = 0;
};

}  // namespace qv
