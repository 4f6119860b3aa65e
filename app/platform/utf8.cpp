/*
 * Walks bytes one UTF-8 sequence at a time through sequence_at, which both functions share, so
 * they agree on what is well formed. The length it gives is at least 1 even for a bad byte, so
 * both loops move on.
 */
#include "app/platform/utf8.hpp"

#include <cstddef>

namespace qv::platform {
namespace {

struct Sequence {
  std::size_t length = 0;  // bytes taken: the whole sequence, or its maximal ill-formed part
  bool valid = false;
};

// The sequence that starts at b[i] (i < b.size()).
Sequence sequence_at(std::span<const std::uint8_t> b, std::size_t i) {
  const std::uint8_t c = b[i];
  if (c < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Only the second byte can have a narrower range: after E0 and F0 that rules out overlong
    // forms, after ED the surrogates, after F4 anything above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t j = i + 1, got = 0;
  while (got < need && j < b.size() && b[j] >= lo && b[j] <= hi) {
    lo = 0x80;
    hi = 0xBF;
    ++j;
    ++got;
  }
  // E2 82 41 stops at 41 with length 2 and is invalid, so lossy_utf8 writes one U+FFFD and then
  // reads 41 as "A".
  return {j - i, got == need};
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < b.size();) {
    const Sequence s = sequence_at(b, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < b.size();) {
    const Sequence s = sequence_at(b, i);
    if (s.valid)
      out.append(text.substr(i, s.length));
    else
      out += kReplacement;
    i += s.length;
  }
  return out;
}

}  // namespace qv::platform
