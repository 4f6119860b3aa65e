/*
 * Turns error values into text in two forms, a sentence for display and a quoted variant form for
 * diagnosis. Both pick the payload field by kind, so fields that a kind does not use never show. A
 * JSON position appears only when line and column are both set.
 */
#include "core/error.hpp"

namespace qv {

std::string JsonError::text() const {
  if (!line || !column) return message;
  return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

std::string fmt_core_error(const CoreError& e) {
  switch (e.kind) {
    case CoreErrorKind::Crypto: return "crypto operation failed: " + e.text;
    case CoreErrorKind::Serde: return "serialization failed: " + e.json.text();
    case CoreErrorKind::Mnemonic: return "invalid mnemonic: " + e.text;
    case CoreErrorKind::WrongPassword: return "wrong password or corrupted identity file";
    case CoreErrorKind::Format: return "invalid format: " + e.text;
    case CoreErrorKind::UnsupportedVersion:
      return "unsupported protocol version: " + std::to_string(e.version);
  }
  // Reached only if kind holds a value outside the enumerators, since each of them returns above.
  return "unknown error";
}

namespace {
// Escapes just quotes and backslashes; control characters such as a newline pass through
// unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string debug_core_error(const CoreError& e) {
  switch (e.kind) {
    case CoreErrorKind::Crypto: return "Crypto(" + quoted(e.text) + ")";
    case CoreErrorKind::Serde: {
      std::string s = "Serde(Error(" + quoted(e.json.message);
      if (e.json.line && e.json.column)
        s += ", line: " + std::to_string(*e.json.line) + ", column: " + std::to_string(*e.json.column);
      return s + "))";
    }
    case CoreErrorKind::Mnemonic: return "Mnemonic(" + quoted(e.text) + ")";
    case CoreErrorKind::WrongPassword: return "WrongPassword";
    case CoreErrorKind::Format: return "Format(" + quoted(e.text) + ")";
    case CoreErrorKind::UnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(e.version) + ")";
  }
  return "Unknown";
}

}  // namespace qv
