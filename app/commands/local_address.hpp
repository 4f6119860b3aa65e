// The address by which this machine is reached on its local network.
#pragma once

#include <string>

namespace qv {

// Connects a UDP socket (bound to 0.0.0.0:0) to probe:80, which sends nothing, and reads the
// local end's address: the one the system routes by. "127.0.0.1" when any step fails.
std::string local_network_address(const std::string& probe);

}  // namespace qv
