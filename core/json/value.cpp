/*
 * Reads, edits and serializes a JSON value held in one variant. The checked accessors answer a
 * type mismatch with an empty result, and the single-member getters build on them through find.
 * The mutators turn null into a container on first use but throw std::bad_variant_access on any
 * other wrong type. Writing recurses through write_json, which appends to one shared string, so
 * nested values need no temporary strings.
 */
#include "core/json/value.hpp"

#include <charconv>
#include <cmath>

namespace qv::json {

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// A negative integer is held as int64 and yields nothing here, as does a double, even a whole one
// such as 2.0.
std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    // Non-negative integers are stored unsigned, so they need a range check: 9223372036854775807
    // converts, 9223372036854775808 gives nullopt.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::optional<std::string> Value::get_string(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

std::optional<std::uint64_t> Value::get_u64(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_u64() : std::nullopt;
}

std::optional<bool> Value::get_bool(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_bool() : std::nullopt;
}

Value& Value::set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  Object& o = std::get<Object>(v_);
  // An existing member of the same name is replaced, not kept.
  o.insert_or_assign(std::move(key), std::move(v));
  return *this;
}

Value& Value::push(Value v) {
  if (is_null()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
  return *this;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  Object& o = std::get<Object>(v_);
  auto it = o.find(key);
  // The new member starts as null, so chained indexing can turn it into an object in turn. Map
  // nodes do not move, so the returned reference survives later insertions.
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied. Plain bytes are appended in whole runs: for a, newline, b,
  // the newline at index 1 flushes "a", run becomes 2, and the final append writes "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        // Continues the for loop, not just the switch, leaving run untouched so the byte joins the
        // pending run.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_json_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // The shortest round-trip form of a double takes at most 24 characters, so the buffer cannot
  // overflow and ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // Keep a float a float when read back: 1.0 is written "1.0", not "1".
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void Value::write_json(std::string& out) const {
  switch (type()) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      out += std::get<bool>(v_) ? "true" : "false";
      break;
    case Type::Uint:
      out += std::to_string(std::get<std::uint64_t>(v_));
      break;
    case Type::Int:
      out += std::to_string(std::get<std::int64_t>(v_));
      break;
    case Type::Double:
      write_json_double(out, std::get<double>(v_));
      break;
    case Type::String:
      write_json_string(out, std::get<std::string>(v_));
      break;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : std::get<Array>(v_)) {
        if (!first) out += ',';
        first = false;
        item.write_json(out);
      }
      out += ']';
      break;
    }
    case Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : std::get<Object>(v_)) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, k);
        out += ':';
        item.write_json(out);
      }
      out += '}';
      break;
    }
  }
}

std::string Value::to_json() const {
  std::string out;
  out.reserve(128);
  write_json(out);
  return out;
}

}  // namespace qv::json
