/*
 * Converts bytes to hex, base64 and base32 text, decodes base64 strictly, and turns JSON values
 * into keys, signatures and numbers. The encoders have no error result, and zero length gives an
 * empty string. base64_decode checks the entire text before it builds output, so a refused text
 * yields no partial bytes. The JSON readers leave their checks to json::ValueRef. The decoder's
 * bit accumulator and the input of vec_to_key32 are wiped after use, since either can hold key
 * bytes.
 */
#include "core/encoding.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "core/json/reader.hpp"

namespace qv {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Cannot collide with a decoded symbol, whose value is 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;

// Built at compile time with an entry for each of the 256 byte values, so a lookup by unsigned
// char needs no range check. "=" maps to kInvalid too, which is why the decoder handles padding
// before it looks a character up.
struct DecodeTable {
  std::uint8_t v[256];
  constexpr DecodeTable() : v{} {
    for (auto& x : v) x = kInvalid;
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(kB64[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr DecodeTable kB64Decode;

std::string invalid_symbol(unsigned char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string hex_encode(const std::uint8_t* data, std::size_t len) {
  std::string out(len * 2, '\0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t len) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes become 24 bits, read as four 6-bit numbers: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, hence "TWFu".
    std::uint32_t n =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (len - i == 1) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (len - i == 2) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// One pass in text order, so the first offending character is the one reported; a character
// after the padding is reported as the padding's first "=" that it makes misplaced.
Result<Bytes, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t first_pad = n;
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding may stand only in the third or fourth place of a group. "AAA==" is refused at
      // offset 4 (4 % 4 = 0), but the error names offset 3, where the padding began.
      if (i % 4 < 2) return err(invalid_symbol(c, first_pad < n ? first_pad : i));
      if (first_pad == n) first_pad = i;
      continue;
    }
    if (first_pad < n) return err(invalid_symbol('=', first_pad));
    if (kB64Decode.v[c] == kInvalid) return err(invalid_symbol(c, i));
  }
  if (first_pad < n) data_len = first_pad;
  // One character beyond whole groups holds 6 bits, too few for a byte, so it is a length error;
  // "QUI" could be completed by "=" and is a padding error.
  if (first_pad == n && n % 4 == 1) return err("Invalid input length: " + std::to_string(n));
  if (n % 4 != 0) return err(std::string("Invalid padding"));

  // The bits of the last group's final character that make no whole byte must be zero.
  const std::size_t tail = data_len % 4;
  if (tail == 2 || tail == 3) {
    const std::size_t last = data_len - 1;
    const auto c = static_cast<unsigned char>(text[last]);
    // Two characters hold 12 bits for one byte, leaving 4 unused; three hold 18 bits for two
    // bytes, leaving 2. "QQ==" passes (16 & 0x0F = 0) and "QR==" fails (17 & 0x0F = 1).
    const std::uint8_t mask = tail == 2 ? 0x0F : 0x03;
    if (kB64Decode.v[c] & mask)
      return err("Invalid last symbol " + std::to_string(c) + ", offset " + std::to_string(last) +
                 ".");
  }

  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // At most 12 bits are pending here, so older bits may fall off the top of acc; the cast below
    // drops those already written.
    acc = (acc << 6) | kB64Decode.v[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  OPENSSL_cleanse(&acc, sizeof acc);
  return out;
}

std::string base32_encode(const std::uint8_t* data, std::size_t len) {
  std::string out;
  out.reserve((len * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  // The 1 to 4 bits left over are filled with zeros on the right: the byte 0xFF gives 31, then 111
  // becomes 11100 = 28, so the text is "74".
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

Result<Key32, JsonError> key32_from_json(json::Value v) {
  return json::ValueRef(v).key32();
}

Result<std::optional<Key32>, JsonError> opt_key32_from_json(json::Value v) {
  // Null is a success holding an empty optional, so callers can tell an absent key from a
  // malformed one.
  if (v.is_null()) return std::optional<Key32>();
  return std::optional<Key32>(TRY(json::ValueRef(v).key32()));
}

Result<Sig64, JsonError> sig64_from_json(json::Value v) {
  return json::ValueRef(v).sig64();
}

Result<std::uint32_t, JsonError> u32_from_json(json::Value v) {
  return json::ValueRef(v).u32();
}

Result<Key32, JsonError> deserialize_key32_b64(const json::ValueRef& v) {
  return v.key32();
}

Result<Key32, Bytes> vec_to_key32(Bytes b) {
  // The bytes go back unwiped, so a caller with secret input still has to wipe them.
  if (b.size() != 32) return err(std::move(b));
  Key32 k;
  std::memcpy(k.data(), b.data(), 32);
  OPENSSL_cleanse(b.data(), b.size());
  return k;
}

}  // namespace qv
