// The text side of the JSON layer: RapidJSON's SAX reader lexes, our own pass validates UTF-8
// and converts numbers; our handlers build the located tree or the generic Value, and the
// reader's error codes become our messages.
#if defined(__SSE2__)
// Lets the reader scan plain runs of string bytes 16 at a time.
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/json/lexer.hpp"
#include "core/json/reader.hpp"

namespace qv::json {

Position position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Position{line, offset - line_start};
}

JsonError error_at(std::string_view text, std::size_t offset, std::string message) {
  Position p = position_of(text, offset);
  return JsonError::at(std::move(message), p.line, p.column);
}

namespace detail {

namespace {

// The reader's string stream, over a NUL-terminated copy of the text (see lex). A NUL byte inside
// the text reads as its end there, which is a syntax error at that offset all the same.
using TextStream = rapidjson::StringStream;

// UTF-8 is validated by our own pass over the whole text (first_invalid_utf8) rather than by
// RapidJSON's kParseValidateEncodingFlag: with that flag the reader checks strings one code
// point at a time through an out-of-line call, instead of its 16-byte scan, at a third of the
// speed.
constexpr unsigned kLexFlags =
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

JsonError syntax_error(std::string_view text, int code_int, std::size_t off) {
  using namespace rapidjson;
  const auto code = static_cast<ParseErrorCode>(code_int);
  const bool eof = off >= text.size();
  const char at = eof ? '\0' : text[off];
  const char* m = "expected value";
  switch (code) {
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid:
      if (eof)
        m = "EOF while parsing a value";
      else if (code == kParseErrorValueInvalid && off > 0 && text[off - 1] == '-')
        m = "invalid number";
      break;
    case kParseErrorObjectMissName:
      m = eof ? "EOF while parsing an object" : "key must be a string";
      break;
    case kParseErrorObjectMissColon:
      m = eof ? "EOF while parsing an object" : "expected `:`";
      break;
    case kParseErrorObjectMissCommaOrCurlyBracket:
      m = eof ? "EOF while parsing an object" : "expected `,` or `}`";
      break;
    case kParseErrorArrayMissCommaOrSquareBracket:
      m = eof ? "EOF while parsing a list" : "expected `,` or `]`";
      break;
    case kParseErrorStringUnicodeEscapeInvalidHex:
      // Reported at the backslash; the four digits may have run into the end of the text.
      for (std::size_t i = off + 2; i < off + 6; ++i) {
        if (i >= text.size()) return error_at(text, text.size(), "EOF while parsing a string");
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
          return error_at(text, i + 1, "invalid escape");
      }
      m = "invalid escape";
      break;
    case kParseErrorStringUnicodeSurrogateInvalid:
      m = "lone leading surrogate in hex escape";
      break;
    case kParseErrorStringEscapeInvalid:
      if (at == '\\') {
        if (off + 1 >= text.size())
          return error_at(text, text.size(), "EOF while parsing a string");
        return error_at(text, off + 2, "invalid escape");
      }
      m = "control character (\\u0000-\\u001F) found while parsing a string";
      break;
    case kParseErrorStringMissQuotationMark:
      m = eof ? "EOF while parsing a string"
              : "control character (\\u0000-\\u001F) found while parsing a string";
      break;
    case kParseErrorStringInvalidEncoding:
      m = "invalid unicode code point";
      break;
    case kParseErrorNumberTooBig: {
      // Reported at the number's start; place it after the number, like other values.
      std::size_t e = off;
      while (e < text.size() && text[e] != '\0' && std::strchr("0123456789+-.eE", text[e])) ++e;
      return error_at(text, e, "number out of range");
    }
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      m = eof ? "EOF while parsing a value" : "invalid number";
      break;
    default:
      break;
  }
  return error_at(text, eof ? text.size() : off + 1, m);
}

std::size_t first_invalid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t j, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return j < n && p[j] >= lo && p[j] <= hi;
  };
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return i;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return i;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return i;
      i += 4;
    } else {
      return i;
    }
  }
  return std::string_view::npos;
}

// Raw text is validated before lexing; only a lone \uDC00-\uDFFF escape can produce this.
bool has_encoded_surrogate(const char* s, std::size_t len) {
  const char* p = s;
  const char* end = s + len;
  while (
      (p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<std::size_t>(end - p))))) {
    if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    ++p;
  }
  return false;
}

}  // namespace

// Roughly the decimal exponent of a JSON number's magnitude: positive for huge, negative for tiny.
long decimal_magnitude(std::string_view num) {
  std::size_t i = num[0] == '-' ? 1 : 0;
  long int_digits = 0;
  long leading_frac_zeros = 0;
  bool nonzero = false;
  for (; i < num.size() && std::isdigit(static_cast<unsigned char>(num[i])); ++i)
    if (nonzero || num[i] != '0') nonzero = true, ++int_digits;
  if (i < num.size() && num[i] == '.') {
    for (++i; i < num.size() && std::isdigit(static_cast<unsigned char>(num[i])); ++i) {
      if (nonzero) continue;
      if (num[i] == '0')
        ++leading_frac_zeros;
      else
        nonzero = true;
    }
  }
  long exp = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    const bool neg = i < num.size() && num[i] == '-';
    if (i < num.size() && (num[i] == '-' || num[i] == '+')) ++i;
    for (; i < num.size(); ++i) exp = std::min(exp * 10 + (num[i] - '0'), 100000L);
    if (neg) exp = -exp;
  }
  return (int_digits > 0 ? int_digits : -leading_frac_zeros) + exp;
}

// The texts may hold secrets (the identity file's seed): the copy the reader works on and its
// scratch stack of decoded strings are wiped before they are freed.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::string_view text)
      : size_(text.size() + 32 - text.size() % 16), data_(new char[size_]) {
    std::memcpy(data_, text.data(), text.size());
    std::memset(data_ + text.size(), 0, size_ - text.size());
  }
  ~WipedBuffer() {
    OPENSSL_cleanse(data_, size_);
    delete[] data_;
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  const char* data() const { return data_; }

 private:
  std::size_t size_;
  char* data_;
};

// RapidJSON's allocator concept; each block keeps its size in a 16-byte header for the wipe.
struct WipingAllocator {
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!p) return nullptr;
    std::memcpy(p, &size, sizeof size);
    return p + kHeader;
  }
  void* Realloc(void* old, std::size_t old_size, std::size_t new_size) {
    void* p = Malloc(new_size);
    if (p && old) std::memcpy(p, old, std::min(old_size, new_size));
    Free(old);
    return p;
  }
  static void Free(void* q) {
    if (!q) return;
    unsigned char* p = static_cast<unsigned char*>(q) - kHeader;
    std::size_t size;
    std::memcpy(&size, p, sizeof size);
    OPENSSL_cleanse(q, size);
    std::free(p);
  }
  static constexpr std::size_t kHeader = 16;
};
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, WipingAllocator>;

// Turns RapidJSON's events into SaxHandler calls, with the depth limit, the string check and
// the handler's position kept up to date.
struct SaxAdapter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SaxAdapter> {
  SaxAdapter(SaxHandler& h, const TextStream& s, std::size_t size)
      : h(h), s(s), end(s.head_ + size) {}
  SaxHandler& h;
  const TextStream& s;
  const char* end;

  // Where the token of the current event ends. RapidJSON reads strings and numbers on a local
  // copy of the stream, so during their events the stream still stands at their first
  // character; their ends are found from there.
  void at() { h.pos_ = s.Tell(); }
  void after_number(std::size_t len) { h.pos_ = s.Tell() + len; }
  void after_string() {
    // Past the first quote that no backslash escapes.
    const char* open = s.head_ + s.Tell();
    const char* p = open + 1;
    for (;;) {
      p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      std::size_t backslashes = 0;
      while (p - backslashes > open + 1 && p[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
        ++backslashes;
      if (backslashes % 2 == 0) break;
      ++p;
    }
    h.pos_ = static_cast<std::size_t>(p + 1 - s.head_);
  }
  bool Null() { return at(), h.null(); }
  bool Bool(bool b) { return at(), h.boolean(b); }
  // Numbers arrive as their text and are converted here: RapidJSON 1.1 turns some (0e51, 9e308)
  // into plainly wrong doubles.
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    after_number(len);
    const char* end = str + len;
    if (std::find_if(str, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*str == '-') {
        std::int64_t i = 0;
        if (std::from_chars(str, end, i).ec == std::errc()) return i < 0 ? h.sint(i) : h.uint(0);
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(str, end, u).ec == std::errc()) return h.uint(u);
      }
      // Integers beyond 64 bits are read as doubles.
    }
    double d = 0;
    const auto r = std::from_chars(str, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(std::string_view(str, len)) > 0)
        return h.stop(h.pos_, "number out of range");
      d = *str == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
      return h.stop(h.pos_, "invalid number");
    }
    return h.real(d);
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    after_string();
    if (has_encoded_surrogate(str, len)) return h.stop(h.pos_, "invalid unicode code point");
    return h.string(std::string_view(str, len));
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    after_string();
    if (has_encoded_surrogate(str, len)) return h.stop(h.pos_, "invalid unicode code point");
    return h.key(std::string_view(str, len));
  }
  bool enter() {
    at();
    if (++h.depth_ > kMaxDepth) return h.stop(h.pos_, "recursion limit exceeded");
    return true;
  }
  bool StartObject() { return enter() && h.start_object(); }
  bool StartArray() { return enter() && h.start_array(); }
  bool EndObject(rapidjson::SizeType) {
    at();
    const bool ok = h.end_object();
    --h.depth_;
    return ok;
  }
  bool EndArray(rapidjson::SizeType) {
    at();
    const bool ok = h.end_array();
    --h.depth_;
    return ok;
  }
};

Result<std::size_t, JsonError> lex(std::string_view text, SaxHandler& h) {
  const std::size_t bad = first_invalid_utf8(text);
  // A NUL-terminated copy with zeros up to the next 16-byte boundary and beyond, so that the
  // reader's 16-byte loads never leave the buffer.
  WipedBuffer buffer(text);
  TextStream s(buffer.data());
  SaxAdapter adapter(h, s, text.size());
  WipingAllocator allocator;
  // No decoded string is longer than the text: one block, never grown.
  Reader reader(&allocator, text.size() + 16);
  rapidjson::ParseResult r = reader.Parse<kLexFlags>(s, adapter);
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

}  // namespace detail

namespace {

class LocatedBuilder final : public detail::SaxHandler {
 public:
  using SaxHandler::SaxHandler;
  Node root;

  bool null() override { return put(nullptr); }
  bool boolean(bool b) override { return put(b); }
  bool uint(std::uint64_t u) override { return put(u); }
  bool sint(std::int64_t i) override { return put(i); }
  bool real(double d) override { return put(d); }
  bool string(std::string_view s) override { return put(std::string(s)); }
  bool key(std::string_view s) override {
    std::get<Node::Members>(stack_.back()->v).push_back(Member{std::string(s), tell(), {}});
    return true;
  }
  bool start_object() override { return open(Node::Members{}); }
  bool start_array() override { return open(Node::Items{}); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

 private:
  // Where the next value goes. A container's vector grows only while it is the innermost open
  // one, so the pointers on the stack stay valid.
  Node& slot() {
    if (stack_.empty()) return root;
    Node* top = stack_.back();
    if (auto* items = std::get_if<Node::Items>(&top->v)) return items->emplace_back();
    return std::get<Node::Members>(top->v).back().value;
  }
  template <class T>
  bool put(T&& x) {
    Node& n = slot();
    n.v = std::forward<T>(x);
    n.end = tell();
    return true;
  }
  template <class C>
  bool open(C container) {
    Node& n = slot();
    n.v = std::move(container);
    stack_.push_back(&n);
    return true;
  }
  bool close() {
    stack_.back()->end = tell();
    stack_.pop_back();
    return true;
  }
  std::vector<Node*> stack_;
};

class ValueBuilder final : public detail::SaxHandler {
 public:
  // Builds into root, which the caller owns.
  ValueBuilder(std::string_view text, Value& root) : SaxHandler(text), root(root) {}
  Value& root;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool uint(std::uint64_t u) override { return put(Value(u)); }
  bool sint(std::int64_t i) override { return put(Value(i)); }
  bool real(double d) override { return put(Value(d)); }
  bool string(std::string_view s) override { return put(Value(s)); }
  bool key(std::string_view s) override {
    key_.assign(s);
    return true;
  }
  bool start_object() override { return open(Value(Object{})); }
  bool start_array() override { return open(Value(Array{})); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

 private:
  // Of two same-named members the later one replaces the earlier.
  Value& slot() {
    if (stack_.empty()) return root;
    Value* top = stack_.back();
    if (Array* a = top->as_array()) return a->emplace_back();
    return (*top->as_object())[key_];
  }
  bool put(Value v) {
    slot() = std::move(v);
    return true;
  }
  bool open(Value container) {
    Value& v = slot();
    v = std::move(container);
    stack_.push_back(&v);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

Result<Document, JsonError> read_document(std::string_view text) {
  LocatedBuilder b(text);
  std::size_t end = TRY(detail::lex(text, b));
  return Document{text, std::move(b.root), end};
}

Status expect_end(std::string_view text, std::size_t offset) {
  for (std::size_t i = offset; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return err(error_at(text, i + 1, "trailing characters"));
  }
  return {};
}

Result<Document, JsonError> parse_located(std::string_view text) {
  Document d = TRY(read_document(text));
  TRY_VOID(expect_end(text, d.end));
  return d;
}

Result<Value, JsonError> parse(std::string_view text) {
  Result<Value, JsonError> out = Value();
  ValueBuilder b(text, *out);
  std::size_t end = TRY(detail::lex(text, b));
  TRY_VOID(expect_end(text, end));
  return out;
}

namespace {
template <class N>
Value node_value(N&& n) {
  // Moves the strings out of a node given as an rvalue; copies them otherwise.
  constexpr bool kMove = !std::is_const_v<std::remove_reference_t<N>>;
  auto take = [](auto& x) -> decltype(auto) {
    if constexpr (kMove)
      return std::move(x);
    else
      return std::as_const(x);
  };
  switch (n.type()) {
    case Type::Null:
      return Value();
    case Type::Bool:
      return Value(std::get<bool>(n.v));
    case Type::Uint:
      return Value(std::get<std::uint64_t>(n.v));
    case Type::Int:
      return Value(std::get<std::int64_t>(n.v));
    case Type::Double:
      return Value(std::get<double>(n.v));
    case Type::String:
      return Value(std::string(take(std::get<std::string>(n.v))));
    case Type::Array: {
      Array a;
      a.reserve(std::get<Node::Items>(n.v).size());
      for (auto& item : std::get<Node::Items>(n.v)) a.push_back(node_value(take(item)));
      return Value(std::move(a));
    }
    case Type::Object: {
      Object o;
      for (auto& m : std::get<Node::Members>(n.v))
        o.insert_or_assign(std::string(take(m.key)), node_value(take(m.value)));
      return Value(std::move(o));
    }
  }
  return Value();
}
}  // namespace

Value to_value(const Node& n) {
  return node_value(n);
}
Value to_value(Node&& n) {
  return node_value(std::move(n));
}

}  // namespace qv::json
