// Fixed-size secret bytes that wipe themselves when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

#include "core/bytes.hpp"

namespace qv {

// Holds N secret bytes; overwrites them with zeros on destruction and after a move. Copies
// are made only explicitly, with copy().
template <std::size_t N>
class Secret {
 public:
  Secret() noexcept { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> from) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  Secret copy() const { return Secret(span()); }
  void wipe() noexcept { OPENSSL_cleanse(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  // Lets a secret be passed where key bytes are read (Key32View parameters).
  operator std::span<const std::uint8_t, N>() const { return span(); }
  // Read access as the plain array type used across the core (for example Key32).
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }

  // Constant-time comparison.
  bool operator==(const Secret& o) const {
    return CRYPTO_memcmp(bytes_.data(), o.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey32 = Secret<32>;
using SecretKey64 = Secret<64>;

// A secret text (a mnemonic sentence): move-only, wiped on release.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // Moves copy and then wipe: a moved std::string may leave its characters behind in the
  // source's inline buffer.
  SecretText(SecretText&& o) : s_(o.s_) { o.wipe(); }
  SecretText& operator=(SecretText&& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  void wipe() noexcept {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
    s_.clear();
  }

 private:
  std::string s_;
};

// Overwrite a variable-length buffer that held secret bytes (a decrypted payload, a password).
inline void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}
inline void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace qv
