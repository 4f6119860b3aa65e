/*
 * Hashes a script's text after dropping the CR of each CR LF pair; a lone CR stays, so "a\r\r\nb"
 * is hashed as "a\r\nb".
 */
#include "app/shell/script_hash.hpp"

#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"

namespace qv::shell {

std::string script_hash(std::string_view source) {
  std::string normalised;
  normalised.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
    normalised.push_back(source[i]);
  }
  return "'sha256-" + base64_encode(crypto::sha256(crypto::view_of(normalised))) + "'";
}

}  // namespace qv::shell
