// Two real identities and the helpers the session tests share.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/identity/keys.hpp"
#include "core/session/envelope.hpp"
#include "core/session/ratchet.hpp"
#include "core/session/x3dh.hpp"

namespace qv::testing {

// The seed is 32 copies of one byte, so an identity and the prekeys derived from its seed are the
// same on each run; two people in one test need different fills.
inline Identity identity_of(std::uint8_t fill) {
  Key32 seed;
  seed.fill(fill);
  return std::move(identity_from_seed(seed)).value();
}

// The bundle a node would hand out for the identity.
inline PrekeyBundle bundle_of(const Identity& id, std::uint32_t epoch = 0,
                              std::optional<std::uint32_t> opk_id = std::nullopt) {
  PrekeyBundle b;
  b.ik = id.ik();
  b.ikdh = id.ikdh();
  b.spk_epoch = epoch;
  b.spk = spk_public_for_epoch(id.seed, epoch);
  // The signature is taken over the bytes of b.spk, so the key must be filled in first.
  b.spk_sig = id.signing_key.sign(b.spk);
  // Id and key are set together or both stay empty; initiate_session refuses an id without its
  // key.
  if (opk_id) {
    b.opk_id = opk_id;
    b.opk = opk_public_for_index(id.seed, *opk_id);
  }
  return b;
}

inline SessionEnvelope seal(Session& s, std::string_view text) {
  auto r = ratchet_encrypt(s, crypto::view_of(text));
  if (!r) {
    // ASSERT macros need a void function, so a failed seal is recorded here and the test runs on
    // with an empty envelope.
    ADD_FAILURE() << "seal failed: " << fmt_core_error(r.error());
    return RegularEnvelope{};
  }
  return std::move(r).value();
}

// The plaintext, or "error: " and the error's display text.
inline std::string open(Session& s, const SessionEnvelope& e) {
  auto r = ratchet_decrypt(s, e);
  // Folding the error into the string lets a test compare either outcome with one EXPECT_EQ.
  if (!r) return "error: " + fmt_core_error(r.error());
  return to_string(r.value());
}

// The reference points into e, so a test can alter a sealed message in place; e must outlive it.
inline RatchetHeader& header_of(SessionEnvelope& e) {
  return std::visit([](auto& v) -> RatchetHeader& { return v.rt; }, e);
}
inline Bytes& ciphertext_of(SessionEnvelope& e) {
  return std::visit([](auto& v) -> Bytes& { return v.ct; }, e);
}
inline bool is_initial(const SessionEnvelope& e) {
  return envelope_initial_header(e) != nullptr;
}

// Alice starts a session with Bob's bundle; Bob accepts her first message ("hello").
struct Pair {
  Session a;
  Session b;
};
inline Pair start_pair(const Identity& alice, const Identity& bob,
                       std::optional<std::uint32_t> opk_id = std::nullopt) {
  Pair p;
  auto a = initiate_session(alice, bundle_of(bob, 0, opk_id));
  if (!a) {
    ADD_FAILURE() << fmt_core_error(a.error());
    return p;
  }
  p.a = std::move(a).value();
  SessionEnvelope first = seal(p.a, "hello");
  auto b = accept_session(bob, first);
  if (!b) {
    ADD_FAILURE() << fmt_core_error(b.error());
    return p;
  }
  p.b = std::move(b).value();
  // accept_session only sets the session up; the text is opened here, so the pair is returned with
  // "hello" already consumed and a test's own messages come after it.
  EXPECT_EQ(open(p.b, first), "hello");
  return p;
}

}  // namespace qv::testing
