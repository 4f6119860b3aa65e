// Checks on public keys that the node receives.
#pragma once

#include "core/bytes.hpp"

namespace qv::relay {

// Whether 32 bytes are the encoding of a point on the Ed25519 curve (RFC 8032, 5.1.3).
bool is_ed25519_point(const Key32& key);

}  // namespace qv::relay
