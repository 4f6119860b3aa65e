// The home node that runs in this process.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct HomeNode {
  std::string node_fp;
  std::uint16_t port = 0;
};

}  // namespace qv
