/*
 * Runs a double ratchet over a Session: it derives a fresh key for each message, seals and opens
 * envelopes with AES-256-GCM, and turns the whole session into JSON text and back. Sending takes
 * keys from the send chain. Receiving first tries a key kept for a late message, then the next key
 * of the current chain, and otherwise opens the message before a copy of the state takes the skips
 * and the DH step. State is committed after a successful open, so a message that fails to open
 * leaves the session as it was. A receiving chain needs the peer key it belongs to, since skipped
 * keys are filed under that key's hex form.
 */
#include "core/session/ratchet.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "core/encoding.hpp"
#include "core/identity/keys.hpp"

namespace qv {

namespace {

// These labels enter the derivations, so both ends need identical ones; changing one yields
// different keys or nonces, and messages no longer open.
constexpr std::string_view kRatchetInfo = "quorvel-ratchet-v1";
constexpr std::string_view kNonceSalt = "bezintu-rq";
constexpr std::string_view kNonceInfo = "nonce";

// OPENSSL_cleanse is used because the compiler may not drop it, as it may a plain fill of memory
// that is about to die.
void cleanse(Key32& k) {
  OPENSSL_cleanse(k.data(), k.size());
}
void cleanse(std::optional<Key32>& k) {
  if (k) cleanse(*k);
}

void cleanse(SkippedKeys& skipped) {
  for (auto& [id, chain] : skipped)
    for (auto& [n, key] : chain) cleanse(key);
}

CoreError aead_open_failed() {
  return CoreError::crypto("aead open failed: tampered or wrong key");
}

// The nonce and the associated data are rebuilt from the message key and the header, so a change
// to a header field makes the open fail just as a change to the ciphertext does.
CoreResult<Bytes> open_with(const SecretKey32& mk, const Bytes& ad, const RatchetHeader& h,
                            const Bytes& ct) {
  crypto::Nonce12 nonce = TRY(message_nonce(mk));
  auto opened = crypto::aes256gcm_open(mk, nonce, message_associated_data(ad, h), ct);
  if (!opened) return err(aead_open_failed());
  return std::move(opened).value();
}

// Takes the next message key off a chain and advances the chain: both MACs under one key.
CoreResult<SecretKey32> next_message_key(crypto::Hmac& h, Key32& chain) {
  const std::uint8_t message_byte = kMessageKeyByte, chain_byte = kChainKeyByte;
  SecretKey32 mk;
  // The key is loaded into h once, before the last MAC writes its result over chain. The message
  // key therefore comes from the old chain key, as does the new chain key.
  TRY_VOID(h.set_key(chain));
  TRY_VOID(h.mac({crypto::ByteView(&message_byte, 1)}, mk.span()));
  TRY_VOID(h.mac({crypto::ByteView(&chain_byte, 1)}, chain));
  return mk;
}
CoreResult<SecretKey32> next_message_key(Key32& chain) {
  crypto::Hmac h;
  return next_message_key(h, chain);
}

// What skip_message_keys(st, until) refuses, found without skipping.
CoreResult<void> check_gap(const RatchetState& st, std::uint32_t until) {
  if (!st.recv_chain || st.nr >= until) return {};
  if (!st.dh_recv) return err(CoreError::crypto("recv chain implies dh_recv"));
  if (until - st.nr > SKIPPED_GAP_MAX) return err(CoreError::crypto("too many skipped messages"));
  return {};
}

// The key of message n of a chain whose key of message `from` is `chain`, walking only the
// chain keys (one MAC per message passed over).
CoreResult<SecretKey32> message_key_at(const Key32& chain, std::uint32_t from, std::uint32_t n) {
  if (n > from && n - from > SKIPPED_GAP_MAX)
    return err(CoreError::crypto("too many skipped messages"));
  const std::uint8_t message_byte = kMessageKeyByte, chain_byte = kChainKeyByte;
  crypto::Hmac h;
  Key32 ck = chain;
  // Runs in a lambda so that a failing TRY_VOID leaves only the walk, and ck is wiped on success
  // and failure alike. With from 2 and n 5, three MACs advance the chain key; h is then left keyed
  // for message 5.
  auto walked = [&]() -> CoreResult<void> {
    for (std::uint32_t i = from; i < n; ++i) {
      TRY_VOID(h.set_key(ck));
      TRY_VOID(h.mac({crypto::ByteView(&chain_byte, 1)}, ck));
    }
    return h.set_key(ck);
  }();
  cleanse(ck);
  TRY_VOID(std::move(walked));
  SecretKey32 mk;
  TRY_VOID(h.mac({crypto::ByteView(&message_byte, 1)}, mk.span()));
  return mk;
}

// Frees one place in a full store: a key of another chain when there is one (those chains
// are older than the current one), else the lowest-numbered key of the current chain.
void evict_one(SkippedKeys& skipped, std::string_view current) {
  SkippedKeys::iterator victim = skipped.end();
  for (auto it = skipped.begin(); it != skipped.end(); ++it) {
    if (it->first == current || it->second.empty()) continue;
    if (victim == skipped.end() || it->second.begin()->first < victim->second.begin()->first)
      victim = it;
  }
  if (victim == skipped.end()) victim = skipped.find(current);
  if (victim == skipped.end() || victim->second.empty()) return;
  auto first = victim->second.begin();
  cleanse(first->second);
  victim->second.erase(first);
  // An emptied older chain is removed, but the current one stays even when empty, because
  // skip_message_keys still holds a reference to its map.
  if (victim->second.empty() && victim->first != current) skipped.erase(victim);
}

// The receiving half of a DH ratchet step, which does not depend on the keys skipped before it.
CoreResult<RootStep> receiving_step(const RatchetState& st, const RatchetHeader& h) {
  // Reads only root_key and dh_send_priv, which skipping keys leaves alone, so the result can be
  // computed early and used after the skip.
  return root_key_step(st.root_key, x25519_agree(st.dh_send_priv, h.dh));
}

// recv is receiving_step(st, h), made before the step.
CoreResult<void> dh_ratchet_step(RatchetState& st, const RatchetHeader& h, const RootStep& recv) {
  // Must come first: it needs the old recv_chain, dh_recv and nr, which the lines below replace.
  TRY_VOID(skip_message_keys(st, h.pn));
  st.pn = st.ns;
  st.dh_recv = h.dh;
  st.root_key = recv.root_key.bytes();
  st.recv_chain = recv.chain_key.bytes();
  st.nr = 0;
  // The new key's library object serves its public key, this agreement and the next one.
  crypto::X25519Key fresh = crypto::X25519Key::random();
  st.dh_send_pub = x25519_public_of(fresh);
  // The sending half starts from the root key that the receiving half has just stored, so the two
  // steps cannot change places. fresh is moved away only after this agreement.
  RootStep send = TRY(root_key_step(st.root_key, x25519_agree(fresh, h.dh)));
  st.dh_send_priv = std::move(fresh);
  st.root_key = send.root_key.bytes();
  st.send_chain = send.chain_key.bytes();
  st.ns = 0;
  return {};
}

// ---- stored form: writing ----

void put_u32(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void put_byte_array(std::string& out, const std::uint8_t* data, std::size_t len) {
  out += '[';
  for (std::size_t i = 0; i < len; ++i) {
    if (i) out += ',';
    put_u32(out, data[i]);
  }
  out += ']';
}
void put_byte_array(std::string& out, const Key32& k) {
  put_byte_array(out, k.data(), k.size());
}
void put_opt_key(std::string& out, const std::optional<Key32>& k) {
  if (k)
    put_byte_array(out, *k);
  else
    out += "null";
}

void put_ratchet(std::string& out, const RatchetState& st) {
  out += "{\"root_key\":";
  put_byte_array(out, st.root_key);
  out += ",\"send_chain\":";
  put_opt_key(out, st.send_chain);
  out += ",\"recv_chain\":";
  put_opt_key(out, st.recv_chain);
  out += ",\"dh_send_priv\":";
  put_byte_array(out, st.dh_send_priv.bytes());
  out += ",\"dh_send_pub\":";
  put_byte_array(out, st.dh_send_pub);
  out += ",\"dh_recv\":";
  put_opt_key(out, st.dh_recv);
  out += ",\"ns\":";
  put_u32(out, st.ns);
  out += ",\"nr\":";
  put_u32(out, st.nr);
  out += ",\"pn\":";
  put_u32(out, st.pn);
  // An empty store is left out altogether; read_ratchet_state takes the member as a defaulted one.
  if (!st.skipped.empty()) {
    out += ",\"skipped\":{";
    bool first_chain = true;
    for (const auto& [id, chain] : st.skipped) {
      if (!first_chain) out += ',';
      first_chain = false;
      json::write_json_string(out, id);
      out += ":{";
      bool first_key = true;
      for (const auto& [n, key] : chain) {
        if (!first_key) out += ',';
        first_key = false;
        // JSON member names are strings, so the message number is quoted here and message_number
        // parses it back.
        out += '"';
        put_u32(out, n);
        out += "\":";
        put_byte_array(out, key);
      }
      out += '}';
    }
    out += '}';
  }
  out += '}';
}

// The header's keys are stored as base64 strings here, unlike the ratchet's keys, which are arrays
// of numbers; read_pending_initial expects this form.
void put_pending_initial(std::string& out, const std::optional<InitialHeader>& h) {
  if (!h) {
    out += "null";
    return;
  }
  out += "{\"ik\":\"" + base64_encode(h->ik) + "\",\"ikdh\":\"" + base64_encode(h->ikdh) +
         "\",\"ek\":\"" + base64_encode(h->ek) + "\",\"spk_epoch\":";
  put_u32(out, h->spk_epoch);
  if (h->opk_id) {
    out += ",\"opk_id\":";
    put_u32(out, *h->opk_id);
  }
  out += '}';
}

// Enough room for the whole text, so that growing never leaves copies of keys behind.
std::size_t stored_size_bound(const Session& s) {
  std::size_t keys = 5 + s.ratchet.skipped_count();
  std::size_t chains = s.ratchet.skipped.size();
  // A byte takes at most four characters, as in "255,". A skipped key needs up to 129 for its
  // array and 14 for its number and punctuation, within the 152 allowed; a 64-digit chain id with
  // its punctuation needs 70 of the 80.
  return 512 + 4 * (s.ad.size() + s.sas_material.size()) + keys * (4 * 32 + 24) + chains * 80;
}

// ---- stored form: reading ----

json::Status read_key_array(const json::ValueRef& v, Key32& out) {
  std::size_t count = 0;
  TRY_VOID(v.read_array("an array of length 32", [&](const json::ValueRef& item) -> json::Status {
    std::uint8_t b = TRY(item.u8());
    // Items past the 32nd are counted but not stored, so the buffer cannot overrun and the error
    // below can name the real length.
    if (count < out.size()) out[count] = b;
    ++count;
    return {};
  }));
  if (count != out.size())
    return err(
        v.error("invalid length " + std::to_string(count) + ", expected an array of length 32"));
  return {};
}

json::Status read_opt_key_array(const json::ValueRef& v, std::optional<Key32>& out) {
  Key32 k{};
  json::Status st = read_key_array(v, k);
  // Set only once all 32 bytes have been read, so a short or bad array never leaves a partial key
  // in out.
  if (st) out = k;
  cleanse(k);
  return st;
}

// A message number written as a member name: decimal digits that fit 32 bits.
Result<std::uint32_t, JsonError> message_number(const json::MemberRef& m) {
  std::string_view s = m.name();
  std::uint64_t n = 0;
  // Ten digits are enough for 4294967295, and any ten-digit number fits the 64-bit n, so the
  // conversion cannot overflow; 4294967296 is then refused by the range check. Leading zeros are
  // accepted, so "07" means 7.
  bool digits = !s.empty() && s.size() <= 10;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (digits) std::from_chars(s.data(), s.data() + s.size(), n);
  if (!digits) return err(m.error("invalid type: string \"" + std::string(s) + "\", expected u32"));
  if (n > UINT32_MAX)
    return err(m.error("invalid value: integer `" + std::string(s) + "`, expected u32"));
  return static_cast<std::uint32_t>(n);
}

json::Status read_skipped(const json::ValueRef& v, SkippedKeys& out) {
  return v.for_each_member("a map", [&](const json::MemberRef& outer) -> json::Status {
    std::map<std::uint32_t, Key32> chain;
    json::Status st =
        outer.value().for_each_member("a map", [&](const json::MemberRef& inner) -> json::Status {
          std::uint32_t n = TRY(message_number(inner));
          Key32& slot = chain[n];
          return read_key_array(inner.value(), slot);
        });
    // A chain without keys makes no entry. If the same chain id comes twice, the later one
    // replaces the earlier, whose keys are wiped first. On failure the keys of the chain being
    // read are wiped here.
    if (st && !chain.empty()) {
      auto& dst = out[std::string(outer.name())];
      for (auto& [n, key] : dst) cleanse(key);
      dst = std::move(chain);
    } else {
      for (auto& [n, key] : chain) cleanse(key);
    }
    return st;
  });
}

// The parsed text held key bytes as numbers; overwrite them before the tree is freed.
void wipe_tree(json::Node& n) {
  if (auto* u = std::get_if<std::uint64_t>(&n.v)) OPENSSL_cleanse(u, sizeof *u);
  if (auto* s = std::get_if<std::string>(&n.v)) wipe(*s);
  if (auto* items = std::get_if<json::Node::Items>(&n.v))
    for (auto& item : *items) wipe_tree(item);
  if (auto* members = std::get_if<json::Node::Members>(&n.v))
    for (auto& m : *members) wipe_tree(m.value);
}

}  // namespace

// ---- RatchetState and Session ----

RatchetState& RatchetState::operator=(const RatchetState& o) {
  if (this != &o) {
    RatchetState tmp(o);
    swap(tmp);
  }
  return *this;
}

// Goes through a temporary rather than assigning field by field, so the keys being replaced are
// wiped by its destructor.
RatchetState& RatchetState::operator=(RatchetState&& o) noexcept {
  if (this != &o) {
    RatchetState tmp(std::move(o));
    swap(tmp);
  }
  return *this;
}

RatchetState::~RatchetState() {
  cleanse(root_key);
  cleanse(send_chain);
  cleanse(recv_chain);
  cleanse(skipped);
}

// Both assignments and the commit in ratchet_decrypt rest on this swap, so a field left out here
// would silently keep its old value.
void RatchetState::swap(RatchetState& o) noexcept {
  std::swap(root_key, o.root_key);
  std::swap(send_chain, o.send_chain);
  std::swap(recv_chain, o.recv_chain);
  std::swap(dh_send_priv, o.dh_send_priv);
  std::swap(dh_send_pub, o.dh_send_pub);
  std::swap(dh_recv, o.dh_recv);
  std::swap(ns, o.ns);
  std::swap(nr, o.nr);
  std::swap(pn, o.pn);
  skipped.swap(o.skipped);
}

std::size_t RatchetState::skipped_count() const {
  std::size_t n = 0;
  for (const auto& [id, chain] : skipped) n += chain.size();
  return n;
}

Session& Session::operator=(const Session& o) {
  if (this != &o) {
    Session tmp(o);
    swap(tmp);
  }
  return *this;
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    Session tmp(std::move(o));
    swap(tmp);
  }
  return *this;
}

// The ratchet's own destructor wipes its chain, root and skipped keys, so only the material held
// directly is wiped here.
Session::~Session() {
  wipe(sas_material);
}

void Session::swap(Session& o) noexcept {
  ad.swap(o.ad);
  ratchet.swap(o.ratchet);
  pending_initial.swap(o.pending_initial);
  sas_material.swap(o.sas_material);
}

// ---- key derivation ----

CoreResult<RootStep> root_key_step(crypto::Key32View root_key, crypto::Key32View dh_output) {
  SecretKey64 okm =
      TRY(crypto::hkdf_sha256<64>(root_key, dh_output, crypto::view_of(kRatchetInfo)));
  RootStep step;
  // One 64-byte output is split in two: bytes 0 to 31 become the next root key and bytes 32 to 63
  // the chain key.
  std::memcpy(step.root_key.data(), okm.data(), 32);
  std::memcpy(step.chain_key.data(), okm.data() + 32, 32);
  return step;
}

// The constant byte selects which key comes out, so the same chain key gives unrelated results for
// different constants. The MAC buffer is wiped once copied.
CoreResult<SecretKey32> chain_key_step(crypto::Key32View chain_key, std::uint8_t constant) {
  crypto::Digest32 mac = TRY(crypto::hmac_sha256(chain_key, crypto::ByteView(&constant, 1)));
  SecretKey32 out{std::span<const std::uint8_t, 32>(mac)};
  OPENSSL_cleanse(mac.data(), mac.size());
  return out;
}

// The nonce follows from the message key alone and need not be sent. The same key always gives the
// same nonce, so one key must not seal two messages.
CoreResult<crypto::Nonce12> message_nonce(crypto::Key32View message_key) {
  crypto::Nonce12 nonce{};
  TRY_VOID(crypto::hkdf_sha256(crypto::view_of(kNonceSalt), message_key,
                               crypto::view_of(kNonceInfo), nonce));
  return nonce;
}

// Appends the header as compact JSON to the session's ad; for pn 2 and n 7 the tail ends in
// "pn":2,"n":7}. Both ends must produce the same bytes, so the member order and number format are
// part of the protocol.
Bytes message_associated_data(const Bytes& ad, const RatchetHeader& header) {
  std::string tail = "{\"dh\":\"" + base64_encode(header.dh) + "\",\"pn\":";
  put_u32(tail, header.pn);
  tail += ",\"n\":";
  put_u32(tail, header.n);
  tail += '}';
  Bytes out;
  out.reserve(ad.size() + tail.size());
  out.insert(out.end(), ad.begin(), ad.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// ---- sealing and opening ----

CoreResult<SessionEnvelope> ratchet_encrypt(Session& session, crypto::ByteView plaintext) {
  RatchetState& st = session.ratchet;
  if (!st.send_chain)
    return err(CoreError::crypto("send chain not ready: await first inbound message"));
  // Works on a copy, so a failed derivation leaves the send chain and ns as they were.
  Key32 chain = *st.send_chain;
  auto mk = next_message_key(chain);
  if (!mk) {
    cleanse(chain);
    return err(std::move(mk).error());
  }
  RatchetHeader header{st.dh_send_pub, st.pn, st.ns};
  // The chain moves on before sealing: a key is never used for two messages.
  *st.send_chain = chain;
  cleanse(chain);
  st.ns += 1;

  // From here on a failure costs the message number: ns has already moved, and the receiver will
  // see a gap that it handles as a skipped message.
  crypto::Nonce12 nonce = TRY(message_nonce(*mk));
  auto sealed =
      crypto::aes256gcm_seal(*mk, nonce, message_associated_data(session.ad, header), plaintext);
  if (!sealed) return err(CoreError::crypto("aead seal failed"));
  // The X3DH header goes out with each message until ratchet_decrypt first opens one from the peer
  // and clears it.
  if (session.pending_initial)
    return SessionEnvelope(
        InitialEnvelope{*session.pending_initial, header, std::move(sealed).value()});
  return SessionEnvelope(RegularEnvelope{header, std::move(sealed).value()});
}

CoreResult<Bytes> ratchet_decrypt(Session& session, const SessionEnvelope& envelope) {
  const RatchetHeader& h = envelope_ratchet_header(envelope);
  const Bytes& ct = envelope_ciphertext(envelope);
  RatchetState& cur = session.ratchet;

  // A key kept for a message that arrived late: nothing else changes.
  std::string key_id = hex_encode(h.dh);
  if (auto chain = cur.skipped.find(key_id); chain != cur.skipped.end()) {
    if (auto slot = chain->second.find(h.n); slot != chain->second.end()) {
      SecretKey32 mk{std::span<const std::uint8_t, 32>(slot->second)};
      // Returns before the erase when opening fails, so a forged message with this key and number
      // does not use up the kept key.
      Bytes plaintext = TRY(open_with(mk, session.ad, h, ct));
      cleanse(slot->second);
      chain->second.erase(slot);
      if (chain->second.empty()) cur.skipped.erase(chain);
      session.pending_initial.reset();
      return plaintext;
    }
  }

  // The next message (or an old one) of the current receiving chain: no key to skip.
  if (cur.dh_recv && *cur.dh_recv == h.dh && h.n <= cur.nr) {
    if (!cur.recv_chain) return err(CoreError::crypto("recv chain missing"));
    Key32 chain = *cur.recv_chain;
    auto mk = next_message_key(chain);
    if (!mk) {
      cleanse(chain);
      return err(std::move(mk).error());
    }
    auto plaintext = open_with(*mk, session.ad, h, ct);
    if (plaintext) {
      *cur.recv_chain = chain;
      cur.nr += 1;
      session.pending_initial.reset();
    }
    cleanse(chain);
    return plaintext;
  }

  // Everything else may skip keys or take a DH ratchet step. The message is opened first with
  // its own key, found by walking the chain alone, so that one that does not open (however far
  // ahead it claims to be) costs one walk and keeps no key; then a copy takes the steps.
  const bool new_chain = !(cur.dh_recv && *cur.dh_recv == h.dh);
  std::optional<RootStep> recv;
  Key32 chain{};
  std::uint32_t from = 0;
  if (new_chain) {
    // h.pn tells how long the peer's previous chain was, so this gap concerns the old chain;
    // message_key_at limits the gap in the new one.
    TRY_VOID(check_gap(cur, h.pn));
    recv = TRY(receiving_step(cur, h));
    chain = recv->chain_key.bytes();
  } else {
    if (!cur.recv_chain) return err(CoreError::crypto("recv chain missing"));
    chain = *cur.recv_chain;
    from = cur.nr;
  }
  auto found = message_key_at(chain, from, h.n);
  cleanse(chain);
  if (!found) return err(std::move(found).error());
  Bytes plaintext = TRY(open_with(*found, session.ad, h, ct));

  // A failure in the steps below returns without touching cur.
  RatchetState work = cur;
  if (new_chain) TRY_VOID(dh_ratchet_step(work, h, *recv));
  // With nr 4 and h.n 6 on the current chain, this keeps keys 4 and 5 and sets nr to 6. After a DH
  // step nr is 0, so the new chain's keys from 0 up to h.n are kept.
  TRY_VOID(skip_message_keys(work, h.n));
  if (!work.recv_chain) return err(CoreError::crypto("recv chain missing"));
  // The key itself was already found and used above, so it is dropped; the call serves to move the
  // chain past this message.
  TRY_VOID(next_message_key(*work.recv_chain));
  work.nr += 1;
  // Commits everything at once; work leaves with the old state, and its destructor wipes those
  // keys.
  cur.swap(work);
  session.pending_initial.reset();
  return plaintext;
}

// Keeps the keys of messages nr to until - 1 and leaves the chain ready for message until. With
// nothing to skip, or no receiving chain, it succeeds without change. If a derivation fails
// midway, keys may have been added while recv_chain and nr stay put.
CoreResult<void> skip_message_keys(RatchetState& state, std::uint32_t until) {
  if (!state.recv_chain || state.nr >= until) return {};
  if (!state.dh_recv) return err(CoreError::crypto("recv chain implies dh_recv"));
  if (until - state.nr > SKIPPED_GAP_MAX)
    return err(CoreError::crypto("too many skipped messages"));

  const std::string key_id = hex_encode(*state.dh_recv);
  std::size_t count = state.skipped_count();
  Key32 chain = *state.recv_chain;
  // May create an empty entry, which the failure path removes again. The reference is used
  // throughout the loop, so evict_one must not erase this chain.
  auto& keys = state.skipped[key_id];
  crypto::Hmac h;
  for (std::uint32_t n = state.nr; n < until; ++n) {
    auto mk = next_message_key(h, chain);
    if (!mk) {
      cleanse(chain);
      if (keys.empty()) state.skipped.erase(key_id);
      return err(std::move(mk).error());
    }
    // Only a new number takes a place. When the store is full, one key goes out as one comes in,
    // so count stays as it is.
    if (!keys.contains(n)) {
      if (count >= SKIPPED_KEYS_MAX)
        evict_one(state.skipped, key_id);
      else
        ++count;
    }
    keys[n] = mk->bytes();
  }
  *state.recv_chain = chain;
  cleanse(chain);
  state.nr = until;
  return {};
}

// ---- stored form ----

std::string session_to_json(const Session& s) {
  std::string out;
  out.reserve(stored_size_bound(s));
  out += "{\"ad\":";
  put_byte_array(out, s.ad.data(), s.ad.size());
  out += ",\"ratchet\":";
  put_ratchet(out, s.ratchet);
  out += ",\"pending_initial\":";
  put_pending_initial(out, s.pending_initial);
  out += ",\"sas_material\":";
  put_byte_array(out, s.sas_material.data(), s.sas_material.size());
  out += '}';
  return out;
}

Result<Bytes, JsonError> bytes_from_json_array(const json::ValueRef& v) {
  Bytes out;
  json::Status st = v.read_array("a sequence", [&](const json::ValueRef& item) -> json::Status {
    out.push_back(TRY(item.u8()));
    return {};
  });
  if (!st) {
    // Bytes read before the failure may be secret, since sas_material is read this way too.
    wipe(out);
    return err(std::move(st).error());
  }
  return out;
}

Result<std::optional<InitialHeader>, JsonError> read_pending_initial(const json::ValueRef& v) {
  if (v.is_null()) return std::optional<InitialHeader>();
  InitialHeader h;
  const json::Field fields[] = {
      json::required("ik", h.ik),         json::required("ikdh", h.ikdh),
      json::required("ek", h.ek),         json::required("spk_epoch", h.spk_epoch),
      json::optional("opk_id", h.opk_id),
  };
  TRY_VOID(v.read_object("struct InitialHeader", fields));
  return std::optional<InitialHeader>(h);
}

Result<RatchetState, JsonError> read_ratchet_state(const json::ValueRef& v) {
  RatchetState st;
  auto key = [](Key32& out) {
    return [&out](const json::ValueRef& k) { return read_key_array(k, out); };
  };
  auto opt_key = [](std::optional<Key32>& out) {
    return [&out](const json::ValueRef& k) { return read_opt_key_array(k, out); };
  };
  auto root_key = key(st.root_key);
  auto send_chain = opt_key(st.send_chain);
  auto recv_chain = opt_key(st.recv_chain);
  // The private key is read into a plain buffer first, because dh_send_priv is not a Key32 that
  // the array reader can fill.
  Key32 send_priv{};
  auto dh_send_priv = key(send_priv);
  auto dh_send_pub = key(st.dh_send_pub);
  auto dh_recv = opt_key(st.dh_recv);
  auto skipped = [&](const json::ValueRef& m) { return read_skipped(m, st.skipped); };
  const json::Field fields[] = {
      json::required("root_key", root_key),
      json::optional("send_chain", send_chain),
      json::optional("recv_chain", recv_chain),
      json::required("dh_send_priv", dh_send_priv),
      json::required("dh_send_pub", dh_send_pub),
      json::optional("dh_recv", dh_recv),
      json::required("ns", st.ns),
      json::required("nr", st.nr),
      json::required("pn", st.pn),
      json::defaulted("skipped", skipped),
  };
  json::Status read = v.read_object("struct RatchetState", fields);
  // Done before the result is checked, so the buffer is wiped whether or not the read succeeded.
  st.dh_send_priv = send_priv;
  cleanse(send_priv);
  if (!read) return err(std::move(read).error());
  return st;
}

// Each adapter fills one part of s, and an error inside one ends the whole read. A session is
// returned only when all required members were read.
CoreResult<Session> session_from_json(std::string_view text) {
  auto parsed = json::parse_located(text);
  if (!parsed) return err(CoreError::serde(std::move(parsed).error()));
  json::Document doc = std::move(parsed).value();

  Session s;
  auto ad = [&](const json::ValueRef& v) -> json::Status {
    s.ad = TRY(bytes_from_json_array(v));
    return {};
  };
  auto ratchet = [&](const json::ValueRef& v) -> json::Status {
    s.ratchet = TRY(read_ratchet_state(v));
    return {};
  };
  auto pending = [&](const json::ValueRef& v) -> json::Status {
    s.pending_initial = TRY(read_pending_initial(v));
    return {};
  };
  auto sas = [&](const json::ValueRef& v) -> json::Status {
    s.sas_material = TRY(bytes_from_json_array(v));
    return {};
  };
  const json::Field fields[] = {
      json::required("ad", ad),
      json::required("ratchet", ratchet),
      json::optional("pending_initial", pending),
      json::required("sas_material", sas),
  };
  json::Status st = json::ValueRef(doc).read_object("struct Session", fields);
  // Comes before the check, so the parsed numbers and strings are overwritten on failure too. It
  // must follow read_object, which still reads from the tree.
  wipe_tree(doc.root);
  if (!st) return err(CoreError::serde(std::move(st).error()));
  return s;
}

}  // namespace qv
