// The tests that open real peer connections run alone in a network namespace holding only
// loopback; the namespace is made before GoogleTest or any other thread starts.
#include <gtest/gtest.h>

#include <cstdio>

#include "netns/netns_env.hpp"
#include "support/loopback_namespace.hpp"

namespace qv::testing {
std::string g_netns_refusal;
}

int main(int argc, char** argv) {
  qv::testing::g_netns_refusal = qv::testing::enter_loopback_namespace();
  if (!qv::testing::g_netns_refusal.empty())
    std::fprintf(stderr, "[netns] skipping the peer connection tests: %s\n",
                 qv::testing::g_netns_refusal.c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
