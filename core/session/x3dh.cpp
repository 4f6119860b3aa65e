/*
 * Builds both ends of a first session from public keys and the local identity. On the initiating
 * side, prekey_bundle_from_reply copies and renames the reply's members, read_bundle fills a
 * PrekeyBundle from them, and initiate_session checks that bundle before any secret is computed.
 * The resulting header travels in the envelope, from which accept_session repeats the same
 * agreements with the roles swapped. Both sides must feed the DH results to x3dh_kdf in the same
 * order and build the associated data with the initiator's key first, or their root keys and
 * messages will not match.
 */
#include "core/session/x3dh.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "core/encoding.hpp"

namespace qv {

namespace {

constexpr std::string_view kBundleNotObject = "预密钥包不是 JSON 对象";
constexpr std::string_view kBadIk =
    "invalid ik public key: signature error: Cannot decompress Edwards point";

// BN_free releases without zeroing, which suffices here because these numbers only come from a
// public key and curve constants.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Names for error texts. A fault in a member spelled "ik_ed25519" is therefore reported as "ik".
const char* field_name(PrekeyBundleField f) {
  switch (f) {
    case PrekeyBundleField::Ik:
      return "ik";
    case PrekeyBundleField::Ikdh:
      return "ikdh";
    case PrekeyBundleField::SpkEpoch:
      return "spk_epoch";
    case PrekeyBundleField::Spk:
      return "spk";
    case PrekeyBundleField::SpkSig:
      return "spk_sig";
    case PrekeyBundleField::OpkId:
      return "opk_id";
    case PrekeyBundleField::Opk:
      return "opk";
    case PrekeyBundleField::Other:
      break;
  }
  return "";
}

// An opk_id without its key would make the responder mix in a DH4 that we never computed:
// the first message could not be opened.
CoreResult<void> check_opk_pair(const PrekeyBundle& b) {
  // Only this direction is an error. A key without an id passes, and initiate_session then leaves
  // DH4 out because it asks for both.
  if (b.opk_id && !b.opk)
    return err(CoreError::format("prekey bundle names opk_id " + std::to_string(*b.opk_id) +
                                 " without its opk key"));
  return {};
}

// Moves the reply's spellings onto the bundle's member names.
json::Object normalized_reply(const json::Object& reply) {
  json::Object obj = reply;
  // With both spellings present the alias stays in place, and read_bundle refuses the reply with a
  // duplicate field `ik`.
  if (!obj.contains("ik")) {
    if (auto alias = obj.find("ik_ed25519"); alias != obj.end()) {
      json::Value ik = std::move(alias->second);
      obj.erase(alias);
      obj["ik"] = std::move(ik);
    }
  }
  if (auto opk = obj.find("opk"); opk != obj.end()) {
    // The value is moved out and its member erased first, so that inner points into this local and
    // stays valid while obj gains new members.
    json::Value value = std::move(opk->second);
    obj.erase(opk);
    if (const json::Object* inner = value.as_object()) {
      // {"id": 7, "key": K} becomes opk_id 7 and opk K, replacing any opk_id beside it. With "key"
      // absent no opk remains, and check_opk_pair refuses the bundle.
      if (auto id = inner->find("id"); id != inner->end()) obj["opk_id"] = id->second;
      if (auto key = inner->find("key"); key != inner->end()) obj["opk"] = key->second;
    } else {
      obj["opk"] = std::move(value);
    }
  }
  return obj;
}

Result<PrekeyBundle, JsonError> read_bundle(const json::Object& obj) {
  PrekeyBundle b;
  // One flag for each enumerator before Other, indexed by its value. Other would be index 7, past
  // the end, so it has to be skipped before the lookup; a new field needs a larger array.
  std::array<bool, 7> seen{};
  for (const auto& [name, value] : obj) {
    PrekeyBundleField f = prekey_bundle_field(name);
    if (f == PrekeyBundleField::Other) continue;
    bool& was_seen = seen[static_cast<std::size_t>(f)];
    if (was_seen)
      return err(JsonError::msg(std::string("duplicate field `") + field_name(f) + "`"));
    was_seen = true;
    switch (f) {
      case PrekeyBundleField::Ik:
        b.ik = TRY(key32_from_json(value));
        break;
      case PrekeyBundleField::Ikdh:
        b.ikdh = TRY(key32_from_json(value));
        break;
      case PrekeyBundleField::SpkEpoch:
        b.spk_epoch = TRY(u32_from_json(value));
        break;
      case PrekeyBundleField::Spk:
        b.spk = TRY(key32_from_json(value));
        break;
      case PrekeyBundleField::SpkSig:
        b.spk_sig = TRY(bundle_sig_from_json(value));
        break;
      case PrekeyBundleField::OpkId:
        // An explicit null counts as no one-time prekey, the same as leaving the member out.
        if (value.is_null())
          b.opk_id.reset();
        else
          b.opk_id = TRY(u32_from_json(value));
        break;
      case PrekeyBundleField::Opk:
        b.opk = TRY(bundle_opk_from_json(value));
        break;
      case PrekeyBundleField::Other:
        break;
    }
  }
  // The five required fields, checked in this order: a reply lacking both ikdh and spk is reported
  // as missing `ikdh`. The opk pair may be absent.
  for (PrekeyBundleField f :
       {PrekeyBundleField::Ik, PrekeyBundleField::Ikdh, PrekeyBundleField::SpkEpoch,
        PrekeyBundleField::Spk, PrekeyBundleField::SpkSig}) {
    if (!seen[static_cast<std::size_t>(f)])
      return err(JsonError::msg(std::string("missing field `") + field_name(f) + "`"));
  }
  return b;
}

}  // namespace

PrekeyBundleField prekey_bundle_field(std::string_view member) {
  if (member == "ik" || member == "ik_ed25519") return PrekeyBundleField::Ik;
  if (member == "ikdh") return PrekeyBundleField::Ikdh;
  if (member == "spk_epoch") return PrekeyBundleField::SpkEpoch;
  if (member == "spk") return PrekeyBundleField::Spk;
  if (member == "spk_sig") return PrekeyBundleField::SpkSig;
  if (member == "opk_id") return PrekeyBundleField::OpkId;
  if (member == "opk") return PrekeyBundleField::Opk;
  return PrekeyBundleField::Other;
}

Result<Sig64, JsonError> bundle_sig_from_json(json::Value v) {
  return sig64_from_json(std::move(v));
}

Result<std::optional<Key32>, JsonError> bundle_opk_from_json(json::Value v) {
  return opt_key32_from_json(std::move(v));
}

CoreResult<PrekeyBundle> prekey_bundle_from_reply(const json::Value& payload) {
  const json::Object* reply = payload.as_object();
  if (!reply) return err(CoreError::format(std::string(kBundleNotObject)));
  auto bundle = read_bundle(normalized_reply(*reply));
  if (!bundle) return err(CoreError::serde(std::move(bundle).error()));
  TRY_VOID(check_opk_pair(*bundle));
  return std::move(bundle).value();
}

// Recovers x^2 from y by the curve equation and tests whether it has a root, without computing x
// itself. A failed allocation or BIGNUM operation also gives false.
bool ed25519_point_decodes(crypto::Key32View encoded) {
  // The key is public: a plain BIGNUM computation is fine here.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), xx(BN_new()),
      e(BN_new()), t(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !xx || !e || !t) return false;

  // p = 2^255 - 19, d = -121665 / 121666 mod p.
  bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) && BN_set_word(t.get(), 121666) &&
            BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
            BN_set_word(t.get(), 121665) && BN_sub(t.get(), p.get(), t.get()) &&
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  if (!ok) return false;

  std::array<std::uint8_t, 32> le;
  std::memcpy(le.data(), encoded.data(), le.size());
  // Bit 255 holds the sign of x and the lower 255 bits hold y, so the sign is saved and cleared in
  // the copy before y is read.
  const bool x_sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  if (!BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get())) return false;
  // Only reduced values pass: y = p would be a second encoding of y = 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  ok = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
       BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (!ok || BN_is_zero(v.get())) return false;
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(xx.get(), u.get(), t.get(), p.get(), ctx.get()))
    return false;
  // Zero has no negative, so a set sign bit is refused. For y = 1, u is 0 and x is 0: valid with
  // the bit clear. The power test below would give 0 and wrongly refuse it.
  if (BN_is_zero(xx.get())) return !x_sign;

  // A root exists exactly when x^2 is a quadratic residue: (x^2)^((p-1)/2) = 1.
  ok = BN_copy(e.get(), p.get()) && BN_sub_word(e.get(), 1) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), xx.get(), e.get(), p.get(), ctx.get());
  return ok && BN_is_one(t.get());
}

CoreResult<Session> initiate_session(const Identity& identity, const PrekeyBundle& bundle) {
  // Repeated here because a caller can fill a PrekeyBundle without going through
  // prekey_bundle_from_reply.
  TRY_VOID(check_opk_pair(bundle));
  // Tested before the signature so that an undecodable key gets its own error instead of a failed
  // verification.
  if (!ed25519_point_decodes(bundle.ik)) return err(CoreError::crypto(std::string(kBadIk)));
  if (!crypto::ed25519_verify(bundle.ik, bundle.spk, bundle.spk_sig))
    return err(CoreError::crypto("SPK signature verification failed"));

  const crypto::X25519Key ephemeral = crypto::X25519Key::random();
  const Key32 ek = x25519_public_of(ephemeral);
  // accept_session computes dh1 to dh3 from the opposite halves: here our identity secret meets
  // their spk, there their spk secret meets our ikdh. Keep the numbering aligned on both sides.
  SecretKey32 dh1 = x25519_agree(identity.x25519_secret, bundle.spk);
  SecretKey32 dh2 = x25519_agree(ephemeral, bundle.ikdh);
  SecretKey32 dh3 = x25519_agree(ephemeral, bundle.spk);
  std::optional<SecretKey32> dh4;
  if (bundle.opk_id && bundle.opk) dh4 = x25519_agree(ephemeral, *bundle.opk);

  // The id is sent only if DH4 was mixed in, because the responder decides on DH4 by the presence
  // of this id alone.
  InitialHeader header{identity.ik(), identity.ikdh(), ek, bundle.spk_epoch,
                       dh4 ? bundle.opk_id : std::nullopt};
  Session s;
  s.ad = session_ad(identity.ik(), bundle.ik);
  SecretKey64 x = dh4 ? x3dh_kdf(dh1, dh2, dh3, dh4->span()) : x3dh_kdf(dh1, dh2, dh3);
  // The first 32 of the 64 derived bytes. This is a plain array, so it is cleansed by hand below,
  // ahead of the error return so that both paths wipe it.
  Key32 rk0;
  std::memcpy(rk0.data(), x.data(), rk0.size());

  // The chain is derived against spk while dh_recv stays empty, so the contact's first reply
  // always takes a DH ratchet step.
  crypto::X25519Key ratchet_secret = crypto::X25519Key::random();
  auto step = root_key_step(rk0, x25519_agree(ratchet_secret, bundle.spk));
  OPENSSL_cleanse(rk0.data(), rk0.size());
  if (!step) return err(std::move(step).error());
  s.ratchet.root_key = step->root_key.bytes();
  s.ratchet.send_chain = step->chain_key.bytes();
  // The public half is taken before the next line moves the private key away.
  s.ratchet.dh_send_pub = x25519_public_of(ratchet_secret);
  s.ratchet.dh_send_priv = std::move(ratchet_secret);
  s.pending_initial = header;
  s.sas_material = sas_material_of(s.ad, x.span());
  return s;
}

CoreResult<Session> accept_session(const Identity& identity, const SessionEnvelope& envelope) {
  const InitialHeader* h = envelope_initial_header(envelope);
  if (!h) return err(CoreError::crypto("session must start with an Initial envelope"));
  // The epoch comes from the header, so an envelope made against an earlier signed prekey still
  // selects the matching secret.
  const std::uint32_t epoch = h->spk_epoch;

  // One key object for the signed prekey's two agreements and its public key.
  crypto::X25519Key spk(spk_secret_for_epoch(identity.seed, epoch));
  SecretKey32 dh1 = x25519_agree(spk, h->ikdh);
  SecretKey32 dh2 = x25519_agree(identity.x25519_secret, h->ek);
  SecretKey32 dh3 = x25519_agree(spk, h->ek);
  std::optional<SecretKey32> dh4;
  if (h->opk_id) dh4 = x25519_agree(opk_secret_for_index(identity.seed, *h->opk_id), h->ek);

  Session s;
  s.ad = session_ad(h->ik, identity.ik());
  SecretKey64 x = dh4 ? x3dh_kdf(dh1, dh2, dh3, dh4->span()) : x3dh_kdf(dh1, dh2, dh3);
  // The root key is left unstepped, and spk becomes our ratchet key. The initiator stepped from
  // this same root against spk, so its ratchet public key lets us reach the same chain.
  std::memcpy(s.ratchet.root_key.data(), x.data(), s.ratchet.root_key.size());
  s.ratchet.dh_send_pub = x25519_public_of(spk);
  s.ratchet.dh_send_priv = std::move(spk);
  s.sas_material = sas_material_of(s.ad, x.span());
  return s;
}

}  // namespace qv
