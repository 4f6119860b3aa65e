// The text side of the JSON layer: RapidJSON's SAX reader lexes and validates UTF-8; our
// handlers build the located tree or the generic Value, and its error codes become messages in
// serde_json's style.
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cctype>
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

bool has_encoded_surrogate(const char* s, std::size_t len) {
  // Raw text is validated by the lexer; only a lone \uDC00-\uDFFF escape can produce this.
  const char* p = s;
  const char* end = s + len;
  while (
      (p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<std::size_t>(end - p))))) {
    if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    ++p;
  }
  return false;
}

}  // namespace detail

namespace {

class LocatedBuilder : public detail::HandlerBase<LocatedBuilder> {
 public:
  using HandlerBase::HandlerBase;
  Node root;

  bool Null() { return put(nullptr); }
  bool Bool(bool b) { return put(b); }
  bool Int(int i) { return put_int(i); }
  bool Uint(unsigned u) { return put(std::uint64_t{u}); }
  bool Int64(std::int64_t i) { return put_int(i); }
  bool Uint64(std::uint64_t u) { return put(u); }
  bool Double(double d) { return put(d); }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!check_string(s, len)) return false;
    return put(std::string(s, len));
  }
  bool StartObject() {
    if (!enter()) return false;
    Node& n = slot();
    n.v = Node::Members{};
    stack_.push_back(&n);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (!check_string(s, len)) return false;
    std::get<Node::Members>(stack_.back()->v).push_back(Member{std::string(s, len), tell(), {}});
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return leave(); }
  bool StartArray() {
    if (!enter()) return false;
    Node& n = slot();
    n.v = Node::Items{};
    stack_.push_back(&n);
    return true;
  }
  bool EndArray(rapidjson::SizeType) { return leave(); }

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
  template <class I>
  bool put_int(I i) {
    if (i < 0) return put(std::int64_t{i});
    return put(static_cast<std::uint64_t>(i));
  }
  bool leave() {
    stack_.back()->end = tell();
    stack_.pop_back();
    --depth_;
    return true;
  }
  std::vector<Node*> stack_;
};

class ValueBuilder : public detail::HandlerBase<ValueBuilder> {
 public:
  using HandlerBase::HandlerBase;
  Value root;

  bool Null() { return put(nullptr); }
  bool Bool(bool b) { return put(b); }
  bool Int(int i) { return put(i); }
  bool Uint(unsigned u) { return put(u); }
  bool Int64(std::int64_t i) { return put(i); }
  bool Uint64(std::uint64_t u) { return put(u); }
  bool Double(double d) { return put(d); }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!check_string(s, len)) return false;
    return put(std::string(s, len));
  }
  bool StartObject() { return open(Value(Object{})); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (!check_string(s, len)) return false;
    key_.assign(s, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return leave(); }
  bool StartArray() { return open(Value(Array{})); }
  bool EndArray(rapidjson::SizeType) { return leave(); }

 private:
  // Of two same-named members the later one replaces the earlier.
  Value& slot() {
    if (stack_.empty()) return root;
    Value* top = stack_.back();
    if (Array* a = top->as_array()) return a->emplace_back();
    return (*top->as_object())[key_];
  }
  template <class T>
  bool put(T&& x) {
    slot() = Value(std::forward<T>(x));
    return true;
  }
  bool open(Value container) {
    if (!enter()) return false;
    Value& v = slot();
    v = std::move(container);
    stack_.push_back(&v);
    return true;
  }
  bool leave() {
    stack_.pop_back();
    --depth_;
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
  ValueBuilder b(text);
  std::size_t end = TRY(detail::lex(text, b));
  TRY_VOID(expect_end(text, end));
  return std::move(b.root);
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
