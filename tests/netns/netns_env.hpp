#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qv::testing {
// Why this process could not get a loopback-only namespace; empty when it has one.
extern std::string g_netns_refusal;
}  // namespace qv::testing

#define QV_REQUIRE_NETNS()                                                          \
  do {                                                                              \
    if (!::qv::testing::g_netns_refusal.empty())                                    \
      GTEST_SKIP() << "no loopback-only namespace: " << ::qv::testing::g_netns_refusal; \
  } while (0)
