// Frame kinds whose handling the node does not offer yet: they are refused the way
// unsupported kinds are. Each definition leaves this file when its real handler is written.
#include "relay/handlers.hpp"
#include "relay/server.hpp"

namespace qv::relay {

}  // namespace qv::relay
