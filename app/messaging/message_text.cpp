/*
 * Counts and cuts UTF-8 by skipping bytes of the form 10xxxxxx, so that a cut never splits a
 * character.
 */
#include "app/messaging/message_text.hpp"

namespace qv {

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // For "éa" (C3 A9 61) and n = 1 the cut is at index 2.
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

}  // namespace qv
