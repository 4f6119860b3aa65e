#include "relay/key_checks.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace qv::relay {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  return Bn(BN_new());
}

}  // namespace

bool is_ed25519_point(const Key32& key) {
  // y is the little-endian value with the top bit cleared; that bit is the sign of x.
  std::array<std::uint8_t, 32> be;
  std::reverse_copy(key.begin(), key.end(), be.begin());
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), d = bn(), t = bn(), x2 = bn(), e = bn();
  if (!ctx || !p || !y || !y2 || !u || !v || !d || !t || !x2 || !e) return false;
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be.data(), 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_one(t.get());
  BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());

  if (BN_is_zero(x2.get())) return !x_sign;
  // A square root exists exactly when x^2 is a quadratic residue: x2^((p-1)/2) == 1.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

}  // namespace qv::relay
