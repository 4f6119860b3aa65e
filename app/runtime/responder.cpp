/*
 * Delivers the answer of a call through a state whose atomic flag picks the winner: resolve() and
 * reject() feed answer(), and destroying or overwriting an open responder rejects it.
 */
#include "app/runtime/responder.hpp"

#include <atomic>
#include <utility>

namespace qv {

struct Responder::State {
  std::function<void(Answer)> deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

Responder::Responder(Responder&& o) noexcept : state_(std::move(o.state_)) {}

Responder& Responder::operator=(Responder&& o) noexcept {
  // Without this test a self-move would reject its own open call.
  if (this != &o) {
    if (open()) reject(kUnansweredText);
    state_ = std::move(o.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (open()) reject(kUnansweredText);
}

bool Responder::open() const {
  return state_ && !state_->answered.load();
}

void Responder::answer(Answer a) {
  // exchange returns the old flag, so of two threads answering at once just one gets past this
  // line.
  if (!state_ || state_->answered.exchange(true)) return;
  // The deliver function is moved out so that whatever it holds is released with the answer.
  auto deliver = std::move(state_->deliver);
  if (deliver) deliver(std::move(a));
}

void Responder::resolve(json::Value value) {
  answer(Answer(std::move(value)));
}

void Responder::reject(std::string text) {
  answer(err(std::move(text)));
}

}  // namespace qv
