// Identity file readers on arbitrary text: the outer document up to the key derivation (the
// 200000 PBKDF2 rounds would make every run take tens of milliseconds) and the payload reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/identity/identity_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto outer = qv::read_encrypted_identity_file(text);
  if (outer.ok() && (outer->salt.size() != 16 || outer->nonce.size() != 12)) __builtin_trap();
  auto payload = qv::read_plaintext_payload(text);
  (void)payload;
  return 0;
}
