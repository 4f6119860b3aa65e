// Small helpers for writing test vectors as hexadecimal text.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace qv::test {

// Takes two digits at a time and ignores an unpaired last one: abc gives the single byte 0xab.
inline Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A wrong length is reported without stopping the test; the copy then takes the shorter size and
// leaves the rest zero.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view h) {
  Bytes b = unhex(h);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

template <class C>
Bytes bytes_of(const C& c) {
  return Bytes(c.begin(), c.end());
}

}  // namespace qv::test
