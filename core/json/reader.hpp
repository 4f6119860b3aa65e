// Reading JSON text: the generic parse into a Value, the located tree that keeps members in
// text order (duplicates included) with their positions, and typed record readers that work
// alike over a located tree and over an already parsed Value.
//
// Errors use one wording throughout ("missing field `pv`", "invalid type: string \"5\",
// expected u8", "trailing characters", ...). Errors that arise while reading text carry the
// one-based line and column just after the offending token; errors over a Value carry none.
//
// A record reader, usable over text (positions) or a Value (none):
//
//   Result<Point, JsonError> read_point(const json::ValueRef& v) {
//     Point p;
//     std::optional<std::string> label;
//     TRY_VOID(v.read_object("struct Point", {
//         json::required("x", p.x),               // absent: "missing field `x`"
//         json::optional("label", label),         // absent or null: nullopt
//         json::defaulted("hidden", p.hidden),    // absent: left as is; null refused
//         json::required("tags", [&](const json::ValueRef& t) {
//           return t.read_array("a sequence", [&](const json::ValueRef& item) -> json::Status {
//             p.tags.push_back(TRY(item.string()));
//             return {};
//           });
//         }),
//     }));
//     return p;
//   }
//   auto doc = TRY(json::parse_located(text));     // syntax and trailing checks
//   Point p = TRY(read_point(json::ValueRef(doc)));
//   Point q = TRY(read_point(json::ValueRef(some_value)));
//
// Members are visited in text order; the first fault ends the read: a known member given twice
// ("duplicate field"), a member value of the wrong kind; members the record does not name are
// skipped; missing required members are reported last, in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace qv::json {

using Status = Result<void, JsonError>;

// Deeper nesting is refused ("recursion limit exceeded") so that no reader or destructor can
// exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// One-based line and column of the position just after text[0, offset) (the column counts
// the bytes of the line up to and including the last one read).
struct Position {
  std::size_t line;
  std::size_t column;
};
Position position_of(std::string_view text, std::size_t offset);
// An error message placed at an offset of text.
JsonError error_at(std::string_view text, std::size_t offset, std::string message);

// The located tree: every value with the offset just past its last character; objects keep
// their members in text order, duplicates included; integers and floats are kept apart ("1.0"
// is a Double).
struct Member;
struct Node {
  using Items = std::vector<Node>;
  using Members = std::vector<Member>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Items,
               Members>
      v;  // null by default
  std::size_t end = 0;

  Type type() const { return static_cast<Type>(v.index()); }
};
struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  Node value;
};

// A located document read from text (the text must outlive it): its root value and the offset
// where that value ended.
struct Document {
  std::string_view text;
  Node root;
  std::size_t end = 0;
};

// Reads one JSON value from the start of text (leading white space allowed, UTF-8 validated);
// what follows the value is not looked at.
Result<Document, JsonError> read_document(std::string_view text);
// Refuses anything but white space in text from offset on ("trailing characters").
Status expect_end(std::string_view text, std::size_t offset);
// read_document followed by expect_end.
Result<Document, JsonError> parse_located(std::string_view text);

// The generic Value of a whole text; of two same-named members the last is kept.
Result<Value, JsonError> parse(std::string_view text);
// The generic Value of a located node (last duplicate kept); the second form moves the node's
// strings out.
Value to_value(const Node& n);
Value to_value(Node&& n);

class ValueRef;

// A non-owning reference to a callable Status(const ValueRef&); it must outlive the read.
class ReadFn {
 public:
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, ReadFn> &&
           std::is_invocable_r_v<Status, F&, const ValueRef&>) ReadFn(F&& f)
      : ctx_(const_cast<void*>(static_cast<const void*>(&f))),
        fn_([](void* c, const ValueRef& v) -> Status {
          return (*static_cast<std::remove_reference_t<F>*>(c))(v);
        }) {}
  ReadFn(void* ctx, Status (*fn)(void*, const ValueRef&)) : ctx_(ctx), fn_(fn) {}
  Status operator()(const ValueRef& v) const { return fn_(ctx_, v); }

 private:
  void* ctx_;
  Status (*fn_)(void*, const ValueRef&);
};

enum class Presence : std::uint8_t {
  Required,   // absent: "missing field"
  Optional,   // absent or null: the reader is not called
  Defaulted,  // absent: the reader is not called; null is handed to the reader
};

struct Field {
  std::string_view name;
  Presence presence;
  ReadFn read;
};

// A member of an object as seen by for_each_member.
class MemberRef;

// A read-only view of one JSON value, either a located node of a text or a node of a Value.
class ValueRef {
 public:
  ValueRef(const Value& v) : value_(&v) {}
  ValueRef(const Node& n, std::string_view text) : node_(&n), text_(text) {}
  explicit ValueRef(const Document& d) : ValueRef(d.root, d.text) {}

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  // Whether errors about this value carry a position.
  bool located() const { return node_ != nullptr; }

  // An error at this value (just past it, when located).
  JsonError error(std::string message) const;
  // The description of the value in error messages: `string "5"`, integer `5`, floating point
  // `1.0`, boolean `true`, null, sequence, map.
  std::string unexpected() const;
  // "invalid type: {unexpected()}, expected {expected}"
  JsonError invalid_type(std::string_view expected) const;
  // "invalid value: {unexpected()}, expected {expected}"
  JsonError invalid_value(std::string_view expected) const;

  // Typed readers; what each expects in its "invalid type" message is given in quotes.
  Result<std::string, JsonError> string() const;  // "a string"
  Result<bool, JsonError> boolean() const;        // "a boolean"
  Result<std::uint8_t, JsonError> u8() const;     // "u8"
  Result<std::uint16_t, JsonError> u16() const;   // "u16"
  Result<std::uint32_t, JsonError> u32() const;   // "u32"
  Result<std::uint64_t, JsonError> u64() const;   // "u64"
  Result<std::int64_t, JsonError> i64() const;    // "i64"
  Result<double, JsonError> f64() const;          // "f64": any number
  // A string of strict base64 (decoder texts as in core/encoding.hpp), any length.
  Result<Bytes, JsonError> base64() const;
  // Base64 of exactly 32 / 64 bytes ("expected 32 bytes" / "expected 64 bytes").
  Result<Key32, JsonError> key32() const;
  Result<Sig64, JsonError> sig64() const;
  // Any value, as a generic Value.
  Value value() const;
  // A string that is one of names: its index. Otherwise "unknown variant `x`, expected one of
  // `a`, `b`, `c`" ("expected `a` or `b`" for two), or "invalid type" with expected.
  Result<std::size_t, JsonError> variant(std::span<const std::string_view> names,
                                         std::string_view expected = "variant identifier") const;

  // Direct access; nullptr when the value is of another type.
  const std::string* as_string() const;
  // The located node and its text, or the plain Value: exactly one of node() and plain() is set.
  const Node* node() const { return node_; }
  const Value* plain() const { return value_; }
  std::string_view text() const { return text_; }

  // Reads an object member by member (see the example at the top); anything but an object is
  // "invalid type: ..., expected {expected}" (for example "struct Frame").
  Status read_object(std::string_view expected, std::initializer_list<Field> fields) const;
  Status read_object(std::string_view expected, std::span<const Field> fields) const;
  // Visits the members of an object in text order (a Value's in name order) with a callable
  // Status(const MemberRef&); anything but an object: "invalid type".
  template <class F>
  Status for_each_member(std::string_view expected, F&& f) const;
  // Visits the items of an array in order; anything else: "invalid type ..., expected {expected}".
  Status read_array(std::string_view expected, ReadFn each) const;

 private:
  friend class MemberRef;
  using MemberFn = Status (*)(void*, const MemberRef&);
  Status visit_members(std::string_view expected, void* ctx, MemberFn fn) const;

  const Value* value_ = nullptr;
  const Node* node_ = nullptr;
  std::string_view text_;
};

class MemberRef {
 public:
  MemberRef(std::string_view name, ValueRef value, std::size_t key_end)
      : name_(name), value_(value), key_end_(key_end) {}
  std::string_view name() const { return name_; }
  const ValueRef& value() const { return value_; }
  // An error at the member's name (just past the key, when located).
  JsonError error(std::string message) const;

 private:
  std::string_view name_;
  ValueRef value_;
  std::size_t key_end_;
};

template <class F>
Status ValueRef::for_each_member(std::string_view expected, F&& f) const {
  return visit_members(expected, const_cast<void*>(static_cast<const void*>(&f)),
                       [](void* c, const MemberRef& m) -> Status {
                         return (*static_cast<std::remove_reference_t<F>*>(c))(m);
                       });
}

// The value readers behind the field binders below.
Status read_into(const ValueRef& v, std::string& out);
Status read_into(const ValueRef& v, bool& out);
Status read_into(const ValueRef& v, std::uint8_t& out);
Status read_into(const ValueRef& v, std::uint16_t& out);
Status read_into(const ValueRef& v, std::uint32_t& out);
Status read_into(const ValueRef& v, std::uint64_t& out);
Status read_into(const ValueRef& v, std::int64_t& out);
Status read_into(const ValueRef& v, double& out);
Status read_into(const ValueRef& v, Bytes& out);  // base64
Status read_into(const ValueRef& v, Key32& out);  // base64 of 32 bytes
Status read_into(const ValueRef& v, Sig64& out);  // base64 of 64 bytes
Status read_into(const ValueRef& v, Value& out);  // any value
template <class T>
Status read_into(const ValueRef& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  TRY_VOID(read_into(v, t));
  out = std::move(t);
  return {};
}

namespace detail {
template <class T>
Status read_into_thunk(void* c, const ValueRef& v) {
  return read_into(v, *static_cast<T*>(c));
}
template <class T>
Field bind(std::string_view name, Presence p, T& out) {
  return Field{name, p, ReadFn(static_cast<void*>(&out), &read_into_thunk<T>)};
}
template <class T>
concept ReadCallable = std::is_invocable_r_v<Status, T&, const ValueRef&>;
}  // namespace detail

// Field binders: into a variable by its type (read_into), or through a callable
// Status(const ValueRef&) that must outlive the read (a lambda written in place does).
template <class T>
requires(!detail::ReadCallable<T>) Field required(std::string_view name, T& out) {
  return detail::bind(name, Presence::Required, out);
}
template <class T>
Field optional(std::string_view name, std::optional<T>& out) {
  return detail::bind(name, Presence::Optional, out);
}
template <class T>
requires(!detail::ReadCallable<T>) Field defaulted(std::string_view name, T& out) {
  return detail::bind(name, Presence::Defaulted, out);
}
template <detail::ReadCallable F>
Field required(std::string_view name, F&& f) {
  return Field{name, Presence::Required, ReadFn(f)};
}
template <detail::ReadCallable F>
Field optional(std::string_view name, F&& f) {
  return Field{name, Presence::Optional, ReadFn(f)};
}
template <detail::ReadCallable F>
Field defaulted(std::string_view name, F&& f) {
  return Field{name, Presence::Defaulted, ReadFn(f)};
}

}  // namespace qv::json
