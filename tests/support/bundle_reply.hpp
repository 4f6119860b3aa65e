// The keys that a node hands out for an identity, as a "keypkg.get" reply payload, for tests
// and benchmarks that stand in for the node.
#pragma once

#include <cstdint>

#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/json/value.hpp"
#include "core/session/x3dh.hpp"

namespace qv {

inline json::Value bundle_reply(const Identity& id, std::uint32_t opk_index) {
  Key32 spk = spk_public_for_epoch(id.seed.span(), 1);
  Sig64 sig = id.signing_key.sign(spk);
  auto b64 = [](const auto& k) { return base64_encode(k.data(), k.size()); };
  return json::Value::object(
      {{"account_id", short_key_code(id.ik())},
       {"ik", b64(id.ik())},
       {"ikdh", b64(id.ikdh())},
       {"spk_epoch", 1},
       {"spk", b64(spk)},
       {"spk_sig", b64(sig)},
       {"opk", json::Value::object(
                   {{"id", opk_index}, {"key", b64(opk_public_for_index(id.seed.span(), opk_index))}})},
       {"devices", json::Value::array()}});
}

}  // namespace qv
