#include "relay/node_state.hpp"

#include "core/crypto/crypto.hpp"
#include "core/protocol/frame.hpp"

namespace qv::relay {

NodeState::NodeState(NodeIdentity id, std::unique_ptr<AccountStore> store, NodeConfig cfg)
    : identity(std::move(id)), config(std::move(cfg)), accounts(std::move(store)) {}

std::uint64_t NodeState::now() const {
  return config.clock ? config.clock() : now_ms();
}

NodeIdentity make_node_identity() {
  SecretKey32 seed = crypto::random_secret<32>();
  SigningKey key = signing_key_from_seed(seed);
  std::string fp = node_fingerprint(key.public_key);
  return NodeIdentity{std::move(fp), std::move(key)};
}

}  // namespace qv::relay
