// Value-or-error for every fallible operation; nothing is thrown across module boundaries.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// The failure side of a Result, convertible into any Result whose error type accepts E.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Decays the argument so the error is held by value: err("x") gives Err<const char*>, which
// converts into a Result whose E can be built from that.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Accepts a value of another type from which T can be built. Result itself is shut out so that
  // this template cannot take over copying or moving it.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  // The index alone tells success from failure, so T and E may be the same type, and a moved-from
  // Result still answers as before.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Copies the held value, so the Result stays usable; the fallback argument is evaluated even
  // when it is not needed.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is the default state, which lets a function end with return {}.
  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Err<G> e) : e_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return e_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  E& error() & { assert(!ok()); return std::get<1>(e_); }
  const E& error() const& { assert(!ok()); return std::get<1>(e_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(e_)); }

 private:
  std::variant<std::monostate, E> e_;
};

}  // namespace qv

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. TRY_VOID for Result<void, E>.
#define QV_CONCAT_(a, b) a##b
// The extra level makes __LINE__ expand to its number before ## pastes it.
#define QV_CONCAT(a, b) QV_CONCAT_(a, b)
// The return leaves the nearest function or lambda, whose return type must accept an Err. The
// value is moved out before the local dies. This relies on the statement expressions of GCC and
// Clang.
#define TRY(expr)                                          \
  ({                                                       \
    auto QV_CONCAT(try_r_, __LINE__) = (expr);             \
    if (!QV_CONCAT(try_r_, __LINE__).ok())                 \
      return ::qv::Err{std::move(QV_CONCAT(try_r_, __LINE__)).error()}; \
    std::move(QV_CONCAT(try_r_, __LINE__)).value();        \
  })
// Forms one statement, so it can stand under an unbraced if; a value in a successful Result is
// dropped.
#define TRY_VOID(expr)                                     \
  do {                                                     \
    auto QV_CONCAT(try_r_, __LINE__) = (expr);             \
    if (!QV_CONCAT(try_r_, __LINE__).ok())                 \
      return ::qv::Err{std::move(QV_CONCAT(try_r_, __LINE__)).error()}; \
  } while (0)
