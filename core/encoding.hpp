// Text encodings of byte strings (hex, strict base64, base32) and the JSON readers that turn
// base64 texts into fixed-size keys and signatures, and JSON numbers into u32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace qv {

namespace json {
class ValueRef;
}

// Lowercase hexadecimal, two digits per byte, high nibble first.
std::string hex_encode(const std::uint8_t* data, std::size_t len);
inline std::string hex_encode(const Bytes& b) {
  return hex_encode(b.data(), b.size());
}
template <std::size_t N>
std::string hex_encode(const std::array<std::uint8_t, N>& a) {
  return hex_encode(a.data(), a.size());
}

// Standard alphabet, always padded with "=".
std::string base64_encode(const std::uint8_t* data, std::size_t len);
inline std::string base64_encode(const Bytes& b) {
  return base64_encode(b.data(), b.size());
}
template <std::size_t N>
std::string base64_encode(const std::array<std::uint8_t, N>& a) {
  return base64_encode(a.data(), a.size());
}

// Strict decoding: canonical padding required, no white space, unused trailing bits zero.
// Failure texts: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
Result<Bytes, std::string> base64_decode(std::string_view text);

// RFC 4648 base32 (alphabet A-Z, 2-7), without padding.
std::string base32_encode(const std::uint8_t* data, std::size_t len);
inline std::string base32_encode(const Bytes& b) {
  return base32_encode(b.data(), b.size());
}

// Readers over an already parsed JSON value (errors carry no position).
// A string whose base64 decodes to exactly 32 bytes; else "invalid type", a decoder text, or
// "expected 32 bytes".
Result<Key32, JsonError> key32_from_json(json::Value v);
// As key32_from_json, and null gives no key.
Result<std::optional<Key32>, JsonError> opt_key32_from_json(json::Value v);
// A string whose base64 decodes to exactly 64 bytes ("expected 64 bytes").
Result<Sig64, JsonError> sig64_from_json(json::Value v);
// An integer from 0 to 4294967295; "invalid value" when out of range, "invalid type" for
// anything else (1.0 included).
Result<std::uint32_t, JsonError> u32_from_json(json::Value v);

// The 32-byte key reader for records read directly from text: the value's errors carry its
// position in the text.
Result<Key32, JsonError> deserialize_key32_b64(const json::ValueRef& v);

// Exactly 32 bytes become a key; any other length hands the unchanged bytes back.
Result<Key32, Bytes> vec_to_key32(Bytes b);

}  // namespace qv
