// Application message reader: whatever reads must write and read back as the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/app_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = qv::parse_app_message(text);
  if (!m) return 0;
  auto written = qv::serialize_app_message(*m);
  if (!written) std::abort();
  auto again = qv::parse_app_message(*written);
  if (!again || !(*again == *m)) std::abort();
  auto rewritten = qv::serialize_app_message(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
