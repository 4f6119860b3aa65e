// One answer for one call of the page: a value, or the error text that the page shows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace qv {

using Answer = Result<json::Value, std::string>;

// The text of a call whose responder was released without an answer.
inline constexpr const char* kUnansweredText = "后端未给出结果";

// Answers one call exactly once. It may be moved to another thread and answered there; the
// first answer wins and later ones are ignored. Released unanswered, it rejects with
// kUnansweredText, so no promise of the page is ever left open.
class Responder {
 public:
  explicit Responder(std::function<void(Answer)> deliver);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;  // an unanswered target is rejected first
  ~Responder();

  void resolve(json::Value value);
  void reject(std::string text);
  // Resolves or rejects with the answer as it is.
  void answer(Answer a);
  // Whether this responder can still answer (not answered, not moved from).
  bool open() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv
