// Internal to the JSON layer: one lexer over RapidJSON's SAX reader, feeding the tree builders
// and the frame reader's direct handler. Only lexer.cpp sees RapidJSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace qv::json::detail {

// The events of one JSON value. The lexer has already refused nesting beyond kMaxDepth and
// strings that decode to no UTF-8 (a lone surrogate escape). A handler returns false only after
// stop(), which ends the lexing with that error.
class SaxHandler {
 public:
  explicit SaxHandler(std::string_view text) : text_(text) {}
  virtual ~SaxHandler() = default;

  virtual bool null() = 0;
  virtual bool boolean(bool b) = 0;
  virtual bool uint(std::uint64_t u) = 0;  // non-negative integers
  virtual bool sint(std::int64_t i) = 0;   // negative integers
  virtual bool real(double d) = 0;
  virtual bool string(std::string_view s) = 0;
  virtual bool key(std::string_view s) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;

  // The offset just past the token of the current event.
  std::size_t tell() const { return pos_; }
  // Containers open at the current event (an object's own start and end events count it).
  std::size_t depth() const { return depth_; }
  std::string_view text() const { return text_; }

  std::optional<JsonError> stopped;
  bool stop(std::size_t offset, std::string message) {
    stopped = error_at(text_, offset, std::move(message));
    return false;
  }

 private:
  friend struct SaxAdapter;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// Lexes one value from the start of text into h (leading white space allowed, UTF-8
// validated); gives the offset just past the value. What follows is not looked at.
Result<std::size_t, JsonError> lex(std::string_view text, SaxHandler& h);

}  // namespace qv::json::detail
