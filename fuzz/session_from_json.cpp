// The stored session form: whatever reads must write a text that reads back to the same session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/session/ratchet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = qv::session_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  std::string text = qv::session_to_json(*first);
  auto second = qv::session_from_json(text);
  if (!second || !(*second == *first) || qv::session_to_json(*second) != text) std::abort();
  return 0;
}
