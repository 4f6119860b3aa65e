// The two conversions of a library error into the text that a command returns.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace qv {

// A JSON error's message, with " at line {} column {}" when it carries a line other than 0.
std::string json_error_text(const JsonError& e);
// "建立会话失败：" followed by the core error's own text.
std::string session_setup_error_text(const CoreError& e);

template <class T>
Result<T, std::string> json_error_to_text(Result<T, JsonError> r) {
  if (!r) return err(json_error_text(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

template <class T>
Result<T, std::string> session_setup_error_text(Result<T, CoreError> r) {
  if (!r) return err(session_setup_error_text(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace qv
