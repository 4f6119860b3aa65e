// Typed readers over either a located node of a text or a node of a generic Value.
#include "core/json/reader.hpp"

#include <openssl/crypto.h>

#include <cassert>
#include <cstring>
#include <limits>

#include "core/encoding.hpp"

namespace qv::json {

namespace {

// A found string as error messages quote it: escapes for quote, backslash and controls.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Without the cast, a platform with signed char would treat UTF-8 bytes from 0x80 up as
        // below 0x20 and escape them; they are copied through as they are.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10)
            out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 0x0F];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Words the accepted names by their count: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
  auto q = [](std::string_view n) {
    std::string s;
    s.reserve(n.size() + 2);
    s += '`';
    s += n;
    s += '`';
    return s;
  };
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return q(names[0]);
    case 2:
      return q(names[0]) + " or " + q(names[1]);
    default: {
      std::string s = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += q(names[i]);
      }
      return s;
    }
  }
}

}  // namespace

// A ref stands on either a located node or a generic Value. Every accessor tests node_ first and
// dereferences value_ when it is null, so one of the two must be set.
Type ValueRef::type() const {
  return node_ ? node_->type() : value_->type();
}

// node_->end is an offset into text_, so text_ must be the text the node was lexed from. For an
// object or array it lies just past the closing bracket. A generic Value has no position, so its
// message goes without one.
JsonError ValueRef::error(std::string message) const {
  if (node_) return error_at(text_, node_->end, std::move(message));
  return JsonError::msg(std::move(message));
}

// Null when the value is no string; otherwise it points into the node or Value and lives no longer
// than that does.
const std::string* ValueRef::as_string() const {
  return node_ ? std::get_if<std::string>(&node_->v) : value_->as_string();
}

namespace {
// The numeric content of a value whose type() is Uint, Int or Double.
struct Num {
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// May be called on any type: the members that do not match stay zero. The integer readers rely on
// this, calling it before they have checked type().
Num num_of(const ValueRef& v) {
  Num n;
  if (const Node* node = v.node()) {
    if (auto* p = std::get_if<std::uint64_t>(&node->v)) n.u = *p;
    if (auto* p = std::get_if<std::int64_t>(&node->v)) n.i = *p;
    if (auto* p = std::get_if<double>(&node->v)) n.d = *p;
  } else {
    const Value* val = v.plain();
    if (val->type() == Type::Uint) n.u = *val->as_u64();
    if (val->type() == Type::Int) n.i = *val->as_i64();
    if (val->type() == Type::Double) n.d = *val->as_f64();
  }
  return n;
}
}  // namespace

std::string ValueRef::unexpected() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool: {
      bool b = node_ ? std::get<bool>(node_->v) : *value_->as_bool();
      return b ? "boolean `true`" : "boolean `false`";
    }
    case Type::Uint:
      return "integer `" + std::to_string(num_of(*this).u) + "`";
    case Type::Int:
      return "integer `" + std::to_string(num_of(*this).i) + "`";
    case Type::Double: {
      std::string s = "floating point `";
      write_json_double(s, num_of(*this).d);
      return s + "`";
    }
    case Type::String:
      return "string " + debug_quoted(*as_string());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

// For a value of the wrong kind; invalid_value is for an integer that does not fit. Reading 300 as
// u8 gives "invalid value: integer `300`, expected u8".
JsonError ValueRef::invalid_type(std::string_view expected) const {
  return error("invalid type: " + unexpected() + ", expected " + std::string(expected));
}

JsonError ValueRef::invalid_value(std::string_view expected) const {
  return error("invalid value: " + unexpected() + ", expected " + std::string(expected));
}

Result<std::string, JsonError> ValueRef::string() const {
  if (const std::string* s = as_string()) return *s;
  return err(invalid_type("a string"));
}

Result<bool, JsonError> ValueRef::boolean() const {
  if (type() != Type::Bool) return err(invalid_type("a boolean"));
  return node_ ? std::get<bool>(node_->v) : *value_->as_bool();
}

namespace {
// The lexer delivers only negative integers as Int, so -1 is an invalid value, not an invalid
// type. A number written with a fraction or exponent is a Double and is refused even when whole,
// such as 3.0.
template <class U>
Result<U, JsonError> unsigned_of(const ValueRef& v, Type t, const Num& n, std::string_view name) {
  if (t == Type::Uint) {
    if (n.u > std::numeric_limits<U>::max()) return err(v.invalid_value(name));
    return static_cast<U>(n.u);
  }
  if (t == Type::Int) return err(v.invalid_value(name));
  return err(v.invalid_type(name));
}
}  // namespace

Result<std::uint8_t, JsonError> ValueRef::u8() const {
  return unsigned_of<std::uint8_t>(*this, type(), num_of(*this), "u8");
}
Result<std::uint16_t, JsonError> ValueRef::u16() const {
  return unsigned_of<std::uint16_t>(*this, type(), num_of(*this), "u16");
}
Result<std::uint32_t, JsonError> ValueRef::u32() const {
  return unsigned_of<std::uint32_t>(*this, type(), num_of(*this), "u32");
}
Result<std::uint64_t, JsonError> ValueRef::u64() const {
  return unsigned_of<std::uint64_t>(*this, type(), num_of(*this), "u64");
}

Result<std::int64_t, JsonError> ValueRef::i64() const {
  const Type t = type();
  const Num n = num_of(*this);
  if (t == Type::Int) return n.i;
  if (t == Type::Uint) {
    // Uint covers twice the range of i64: 9223372036854775807 still passes, one more is refused
    // before the cast could change its value.
    if (n.u > static_cast<std::uint64_t>(INT64_MAX)) return err(invalid_value("i64"));
    return static_cast<std::int64_t>(n.u);
  }
  return err(invalid_type("i64"));
}

Result<double, JsonError> ValueRef::f64() const {
  const Num n = num_of(*this);
  switch (type()) {
    case Type::Uint:
      // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(n.u);
    case Type::Int:
      return static_cast<double>(n.i);
    case Type::Double:
      return n.d;
    default:
      return err(invalid_type("f64"));
  }
}

Result<Bytes, JsonError> ValueRef::base64() const {
  const std::string* s = as_string();
  if (!s) return err(invalid_type("a string"));
  auto b = base64_decode(*s);
  // The decoder's message carries no place in the JSON text; error() adds the one of this string.
  if (!b) return err(error(std::move(b).error()));
  return std::move(b).value();
}

namespace {
template <std::size_t N>
Result<std::array<std::uint8_t, N>, JsonError> fixed_bytes(const ValueRef& v) {
  Bytes b = TRY(v.base64());
  // Must come before the memcpy, which reads N bytes whatever b holds. The decoded bytes may be
  // key material, so they are wiped on this path as well as after the copy; the returned array is
  // the caller's to wipe.
  if (b.size() != N) {
    OPENSSL_cleanse(b.data(), b.size());
    return err(v.error("expected " + std::to_string(N) + " bytes"));
  }
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), b.data(), N);
  OPENSSL_cleanse(b.data(), b.size());
  return out;
}
}  // namespace

Result<Key32, JsonError> ValueRef::key32() const {
  return fixed_bytes<32>(*this);
}
Result<Sig64, JsonError> ValueRef::sig64() const {
  return fixed_bytes<64>(*this);
}

// Always a copy, the source stays intact. Converting a located object keeps the last of several
// same-named members.
Value ValueRef::value() const {
  return node_ ? to_value(*node_) : *value_;
}

// Gives the index into names, so the caller's order of names carries the meaning. The match is
// exact, including case.
Result<std::size_t, JsonError> ValueRef::variant(std::span<const std::string_view> names,
                                                 std::string_view expected) const {
  const std::string* s = as_string();
  if (!s) return err(invalid_type(expected));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *s) return i;
  return err(error("unknown variant `" + *s + "`, expected " + one_of(names)));
}

// Located members come in text order with duplicates kept, which lets read_object detect them. The
// first error from fn ends the visit.
Status ValueRef::visit_members(std::string_view expected, void* ctx, MemberFn fn) const {
  if (type() != Type::Object) return err(invalid_type(expected));
  if (node_) {
    for (const Member& m : std::get<Node::Members>(node_->v))
      TRY_VOID(fn(ctx, MemberRef(m.key, ValueRef(m.value, text_), m.key_end)));
  } else {
    // The key offset 0 is never used: MemberRef::error gives no position for a member of a generic
    // Value.
    for (const auto& [k, v] : *value_->as_object()) TRY_VOID(fn(ctx, MemberRef(k, ValueRef(v), 0)));
  }
  return {};
}

JsonError MemberRef::error(std::string message) const {
  if (value_.node_) return error_at(value_.text_, key_end_, std::move(message));
  return JsonError::msg(std::move(message));
}

Status ValueRef::read_object(std::string_view expected, std::initializer_list<Field> fields) const {
  return read_object(expected, std::span<const Field>(fields.begin(), fields.size()));
}

Status ValueRef::read_object(std::string_view expected, std::span<const Field> fields) const {
  // One bit of seen per field; shifting a 64-bit value by 64 or more is undefined.
  assert(fields.size() <= 64);
  // Bit i stands for fields[i]: after the first and third fields it is 0b101.
  std::uint64_t seen = 0;
  TRY_VOID(for_each_member(expected, [&](const MemberRef& m) -> Status {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      if (f.name != m.name()) continue;
      // Tested before the null rule below, so an optional field given first as null and then with
      // a value is still a duplicate.
      if (seen & (std::uint64_t{1} << i))
        return err(m.error("duplicate field `" + std::string(f.name) + "`"));
      seen |= std::uint64_t{1} << i;
      // The reader is not called, so the target keeps what it held before; the field still counts
      // as seen.
      if (f.presence == Presence::Optional && m.value().is_null()) return {};
      return f.read(m.value());
    }
    // Members with unknown names are accepted and their values left unread.
    return {};
  }));
  // Runs after all members were read, so a bad value is reported ahead of a missing field. Of
  // several missing fields the first in the table is named, placed at the object's end.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i)))
      return err(error("missing field `" + std::string(fields[i].name) + "`"));
  }
  return {};
}

// Calls each in element order and stops at its first error; what it stored for earlier elements
// stays. An empty array succeeds without a call.
Status ValueRef::read_array(std::string_view expected, ReadFn each) const {
  if (type() != Type::Array) return err(invalid_type(expected));
  if (node_) {
    for (const Node& item : std::get<Node::Items>(node_->v)) TRY_VOID(each(ValueRef(item, text_)));
  } else {
    for (const Value& item : *value_->as_array()) TRY_VOID(each(ValueRef(item)));
  }
  return {};
}

// One overload per target type, so the type of out selects the reader and its range check. TRY
// returns before the assignment, so out is unchanged on error.
#define QV_READ_INTO(T, call)                   \
  Status read_into(const ValueRef& v, T& out) { \
    out = TRY(v.call());                        \
    return {};                                  \
  }
QV_READ_INTO(std::string, string)
QV_READ_INTO(bool, boolean)
QV_READ_INTO(std::uint8_t, u8)
QV_READ_INTO(std::uint16_t, u16)
QV_READ_INTO(std::uint32_t, u32)
QV_READ_INTO(std::uint64_t, u64)
QV_READ_INTO(std::int64_t, i64)
QV_READ_INTO(double, f64)
QV_READ_INTO(Bytes, base64)
QV_READ_INTO(Key32, key32)
QV_READ_INTO(Sig64, sig64)
#undef QV_READ_INTO

Status read_into(const ValueRef& v, Value& out) {
  // Accepts any JSON value, null included, so this overload has no error of its own.
  out = v.value();
  return {};
}

}  // namespace qv::json
