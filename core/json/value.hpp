// The program's one JSON value type: payloads, command arguments and results, events.
// Objects are maps ordered by member name (ascending byte order); numbers keep integers and
// floating-point numbers apart, as non-negative (u64), negative (i64) and double.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

enum class Type : std::uint8_t { Null, Bool, Uint, Int, Double, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Builders: Value::object({{"a", 1}, {"b", "x"}}), Value::array({1, 2}).
  static Value object(std::initializer_list<std::pair<const std::string, Value>> members = {}) {
    return Value(Object(members));
  }
  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_integer() const { return type() == Type::Uint || type() == Type::Int; }
  bool is_number() const { return is_integer() || type() == Type::Double; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Checked accessors: empty / nullptr when the value is of another type (or out of range).
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;  // any number
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // Object member lookup; nullptr when absent or when this is no object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Convenience readers of one member: empty when absent or of another type.
  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<std::uint64_t> get_u64(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;

  // Sets a member (a null value becomes an empty object first); returns *this for chaining.
  Value& set(std::string key, Value v);
  // Appends to an array (a null value becomes an empty array first).
  Value& push(Value v);
  // Member access that creates the member (a null value becomes an empty object first).
  Value& operator[](std::string_view key);

  bool operator==(const Value& other) const = default;

  // Compact JSON text: members in name order, no white space, non-finite doubles as null.
  std::string to_json() const;
  void write_json(std::string& out) const;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_{nullptr};
};

// Appends s as a JSON string: quote and backslash escaped, \b \f \n \r \t, other controls as
// \u00xx (lowercase), everything else (slash and non-ASCII included) as it is.
void write_json_string(std::string& out, std::string_view s);
// Appends a double the way the compact writer does (shortest round-trip form; non-finite: null).
void write_json_double(std::string& out, double d);

}  // namespace qv::json
