// Internal to the JSON layer: the RapidJSON SAX plumbing shared by the tree builders and the
// frame reader's direct handler.
#pragma once

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace qv::json::detail {

// A byte stream over a text that may hold NUL bytes: '\0' is only returned at the end. The
// same stream type as RapidJSON's own in-memory parse, so that its string loop inlines alike.
using TextStream = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

// UTF-8 is validated by our own pass over the whole text (first_invalid_utf8) rather than by
// RapidJSON's kParseValidateEncodingFlag: with that flag GCC leaves RapidJSON's per-character
// check out of line in our handlers, which halves the speed of reading long strings.
inline constexpr unsigned kLexFlags =
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseFullPrecisionFlag;

JsonError syntax_error(std::string_view text, int rapidjson_code, std::size_t offset);
bool has_encoded_surrogate(const char* s, std::size_t len);
// The offset of the first byte that starts no well-formed UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view text);

// Depth limit, string checks and the handler's own errors; Derived adds the SAX events.
template <class Derived>
class HandlerBase : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Derived> {
 public:
  explicit HandlerBase(std::string_view text) : text_(text) {}
  void attach(const TextStream* s) { stream_ = s; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }

  // The handler's own error, when it stopped the lexer.
  std::optional<JsonError> stopped;

 protected:
  std::size_t tell() const { return stream_->Tell(); }
  bool fail(std::size_t offset, std::string message) {
    stopped = error_at(text_, offset, std::move(message));
    return false;
  }
  bool enter() {
    if (++depth_ > kMaxDepth) return fail(tell(), "recursion limit exceeded");
    return true;
  }
  bool check_string(const char* s, std::size_t len) {
    if (has_encoded_surrogate(s, len)) return fail(tell(), "invalid unicode code point");
    return true;
  }

  std::string_view text_;
  const TextStream* stream_ = nullptr;
  std::size_t depth_ = 0;
};

// Lexes one value from the start of text into handler h; gives the offset past the value.
template <class H>
Result<std::size_t, JsonError> lex(std::string_view text, H& h) {
  const std::size_t bad = first_invalid_utf8(text);
  rapidjson::MemoryStream ms(text.data(), text.size());
  TextStream s(ms);
  h.attach(&s);
  // One reader per thread keeps its string buffer between texts.
  thread_local rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kLexFlags>(s, h);
  // Up to the first ill-formed byte the lexer reads as a validating one would. A byte that is
  // no UTF-8 outside a string stops it right there; inside a string it is ours to report.
  const std::size_t stop = r.IsError() ? r.Offset() : s.Tell();
  if (bad != std::string_view::npos && stop > bad)
    return err(error_at(text, bad + 1, "invalid unicode code point"));
  if (r.IsError()) {
    if (r.Code() == rapidjson::kParseErrorTermination && h.stopped) return err(*h.stopped);
    return err(syntax_error(text, r.Code(), r.Offset()));
  }
  return s.Tell();
}

}  // namespace qv::json::detail
