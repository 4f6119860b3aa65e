// The protocol core's one error type and the JSON error it can carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace qv {

// An error of the JSON layer: a message, and where the error arose while reading text, its
// one-based line and column.
struct JsonError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  static JsonError msg(std::string m) { return JsonError{std::move(m), std::nullopt, std::nullopt}; }
  static JsonError at(std::string m, std::size_t line, std::size_t column) {
    return JsonError{std::move(m), line, column};
  }
  // The message, followed by " at line {} column {}" when it has a position.
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

enum class CoreErrorKind : std::uint8_t {
  Crypto,
  Serde,
  Mnemonic,
  WrongPassword,
  Format,
  UnsupportedVersion,
};

struct CoreError {
  CoreErrorKind kind;
  std::string text;      // Crypto, Mnemonic, Format
  JsonError json;        // Serde
  std::uint8_t version;  // UnsupportedVersion

  static CoreError crypto(std::string t) { return {CoreErrorKind::Crypto, std::move(t), {}, 0}; }
  static CoreError serde(JsonError e) { return {CoreErrorKind::Serde, {}, std::move(e), 0}; }
  static CoreError mnemonic(std::string t) { return {CoreErrorKind::Mnemonic, std::move(t), {}, 0}; }
  static CoreError wrong_password() { return {CoreErrorKind::WrongPassword, {}, {}, 0}; }
  static CoreError format(std::string t) { return {CoreErrorKind::Format, std::move(t), {}, 0}; }
  static CoreError unsupported_version(std::uint8_t v) {
    return {CoreErrorKind::UnsupportedVersion, {}, {}, v};
  }
  bool operator==(const CoreError&) const = default;
};

template <class T>
using CoreResult = Result<T, CoreError>;

// The display text shown to users and put into err frames.
std::string fmt_core_error(const CoreError& e);
// Diagnostic form: variant name and payload, for failures that are not expected to happen.
std::string debug_core_error(const CoreError& e);

}  // namespace qv
