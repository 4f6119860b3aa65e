/*
 * Runs two-party ratchet sessions through ordered, late, lost, replayed and altered messages, and
 * pins their key derivation and stored text. Each test starts a pair of sessions, seals on one
 * side and opens on the other; opening advances the receiver's state, and a failed opening has to
 * leave the session equal to a copy taken before. Keys of messages that were passed over wait in
 * `skipped`, grouped by the hex of the sender's ratchet key, up to SKIPPED_KEYS_MAX in all. The
 * stored-form tests turn whole sessions into JSON and back.
 */
#include "core/session/ratchet.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "session_peers.hpp"

namespace qv {
namespace {

using testing::ciphertext_of;
using testing::header_of;
using testing::identity_of;
using testing::is_initial;
using testing::open;
using testing::seal;
using testing::start_pair;

Key32 filled(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// Sends a session through its stored text. A failed read is recorded and an empty session
// returned, so the caller's comparison fails as well instead of the program stopping.
Session reloaded(const Session& s) {
  auto r = session_from_json(session_to_json(s));
  if (!r) {
    ADD_FAILURE() << fmt_core_error(r.error());
    return {};
  }
  return std::move(r).value();
}

class RatchetTest : public ::testing::Test {
 protected:
  Identity alice = identity_of(0xA1);
  Identity bob = identity_of(0xB2);
};

// Reference values computed independently (Python hmac/hashlib).
TEST(RatchetKdf, MatchesReferenceValues) {
  auto step = root_key_step(filled(0x11), filled(0x22));
  ASSERT_TRUE(step);
  EXPECT_EQ(hex_encode(step->root_key.bytes()),
            "2d26bdb20b465e94c349e486fd4bede2182401db66345b02a83631fc5fd3fc78");
  EXPECT_EQ(hex_encode(step->chain_key.bytes()),
            "7ab7271a2c08f579cce81006a943d5fe8c93790f219c6c41ba669029ed533b95");
  // The same chain key goes in here and below, and only the byte tells the two outputs apart: one
  // is the key for a message, the other replaces the chain key.
  EXPECT_EQ(hex_encode(chain_key_step(filled(0x33), kMessageKeyByte)->bytes()),
            "da9d2383815d52bf414c540d97e91d0facf9b98729f9a3f437ad4a9b571676a0");
  EXPECT_EQ(hex_encode(chain_key_step(filled(0x33), kChainKeyByte)->bytes()),
            "e66a4bfa6a49b2045fe9a7ca29edf7991fc43ce97b9bbfcd467723a8a90f623c");
  EXPECT_EQ(hex_encode(*message_nonce(filled(0x44))), "b2026016d19cf92c2634a7df");

  // The header follows the session's bytes as compact JSON in the fixed order dh, pn, n, not
  // sorted by name. Both sides feed this into the AEAD, so any change in spelling or order makes
  // messages between them fail to open.
  Bytes ad = message_associated_data({0xAA, 0xBB}, RatchetHeader{filled(0x07), 3, 4294967295u});
  EXPECT_EQ(to_string(ad),
            "\xAA\xBB{\"dh\":\"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\","
            "\"pn\":3,\"n\":4294967295}");
}

// A's envelopes stay initial until A has opened something from B, since only that shows that B has
// the session. The reply also brings a new key from B, so A's next message starts a new chain: n
// is back at 0, and pn gives the length of the chain before it, 3 for the opening message of
// start_pair plus "one" and "two".
TEST_F(RatchetTest, InOrderTrafficBothWays) {
  auto [a, b] = start_pair(alice, bob);
  std::vector<SessionEnvelope> sent;
  for (const char* text : {"one", "two"}) sent.push_back(seal(a, text));
  for (const auto& e : sent) EXPECT_TRUE(is_initial(e));
  EXPECT_EQ(open(b, sent[0]), "one");
  EXPECT_EQ(open(b, sent[1]), "two");

  SessionEnvelope reply = seal(b, "reply");
  EXPECT_FALSE(is_initial(reply));
  EXPECT_NE(header_of(reply).dh, b.ratchet.dh_recv.value());
  EXPECT_EQ(open(a, reply), "reply");
  EXPECT_FALSE(a.pending_initial);

  SessionEnvelope next = seal(a, "after");
  EXPECT_FALSE(is_initial(next));
  EXPECT_EQ(header_of(next).pn, 3u);
  EXPECT_EQ(header_of(next).n, 0u);
  EXPECT_EQ(open(b, next), "after");
}

TEST_F(RatchetTest, ResponderCannotSendBeforeFirstInbound) {
  Session a = *initiate_session(alice, testing::bundle_of(bob));
  SessionEnvelope first = seal(a, "hi");
  // Accepting sets up the session but does not open `first`. Until B opens a message it has no
  // send chain, so sealing has to fail with an error.
  Session b = *accept_session(bob, first);
  auto r = ratchet_encrypt(b, crypto::view_of("too early"));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_core_error(r.error()),
            "crypto operation failed: send chain not ready: await first inbound message");
}

// Opening m2 first moves the chain past 0 and 1 and keeps those two keys. Each late message uses
// up its key, and the chain's entry goes with the last one, so no empty groups remain. Late
// messages do not move nr, which stays at 3.
TEST_F(RatchetTest, OutOfOrderWithinChain) {
  auto [a, b] = start_pair(alice, bob);
  SessionEnvelope reply = seal(b, "r");
  ASSERT_EQ(open(a, reply), "r");
  // A's new chain: 0, 1, 2 arrive as 2, 1, 0.
  std::vector<SessionEnvelope> m;
  for (const char* t : {"m0", "m1", "m2"}) m.push_back(seal(a, t));
  const std::string id = hex_encode(header_of(m[0]).dh);

  EXPECT_EQ(open(b, m[2]), "m2");
  ASSERT_TRUE(b.ratchet.skipped.contains(id));
  EXPECT_EQ(b.ratchet.skipped.at(id).size(), 2u);
  EXPECT_EQ(open(b, m[1]), "m1");
  EXPECT_EQ(open(b, m[0]), "m0");
  EXPECT_FALSE(b.ratchet.skipped.contains(id));
  EXPECT_EQ(b.ratchet.nr, 3u);
}

TEST_F(RatchetTest, LateMessagesOfEarlierChainAfterDhStep) {
  auto [a, b] = start_pair(alice, bob);
  SessionEnvelope old1 = seal(a, "old1");
  SessionEnvelope old2 = seal(a, "old2");
  ASSERT_EQ(open(a, seal(b, "r")), "r");
  SessionEnvelope fresh = seal(a, "fresh");
  // pn tells B how long the old chain was. B has opened one of its 3 messages, so before the DH
  // step it derives and keeps the keys of the other two; without pn they could not be opened
  // later.
  EXPECT_EQ(header_of(fresh).pn, 3u);

  EXPECT_EQ(open(b, fresh), "fresh");
  EXPECT_EQ(b.ratchet.skipped_count(), 2u);
  EXPECT_EQ(open(b, old2), "old2");
  EXPECT_EQ(open(b, old1), "old1");
  EXPECT_TRUE(b.ratchet.skipped.empty());
}

// The two replays fail for different reasons: the key of m1 was removed from `skipped` when it was
// used, and m2 was opened directly, so its number lies below nr and has no kept key. Both give the
// same message as a tampered text.
TEST_F(RatchetTest, ReplayIsRefusedAndChangesNothing) {
  auto [a, b] = start_pair(alice, bob);
  SessionEnvelope m1 = seal(a, "m1");
  SessionEnvelope m2 = seal(a, "m2");
  ASSERT_EQ(open(b, m2), "m2");  // m1's key is now kept in skipped
  ASSERT_EQ(open(b, m1), "m1");
  for (const SessionEnvelope* e : {&m1, &m2}) {
    Session before = b;
    EXPECT_EQ(open(b, *e),
              "error: crypto operation failed: aead open failed: tampered or wrong key");
    EXPECT_EQ(b, before);
  }
}

TEST_F(RatchetTest, AnyChangedByteIsRefusedAndChangesNothing) {
  auto [a, b] = start_pair(alice, bob);
  const SessionEnvelope good = seal(a, "payload");
  std::vector<std::pair<std::string, SessionEnvelope>> bad;
  // The cast is there because ciphertext_of takes a mutable reference; `good` is const, so only
  // its size may be read through it.
  for (std::size_t i = 0; i < ciphertext_of(const_cast<SessionEnvelope&>(good)).size(); ++i) {
    SessionEnvelope e = good;
    ciphertext_of(e)[i] ^= 0x01;
    bad.emplace_back("ct byte " + std::to_string(i), e);
  }
  // Byte 31 with mask 0x80 is the special one: X25519 ignores that bit, so the shared secret stays
  // the same, and the change has to be noticed through the key bytes themselves, which are part of
  // the associated data.
  for (std::size_t i : {0u, 31u}) {
    SessionEnvelope e = good;
    header_of(e).dh[i] ^= 0x80;
    bad.emplace_back("dh byte " + std::to_string(i), e);
  }
  // While dh stays the same, pn picks no key, so a changed pn shows only because the header is
  // authenticated.
  for (auto field : {&RatchetHeader::pn, &RatchetHeader::n}) {
    SessionEnvelope e = good;
    header_of(e).*field += 1;
    bad.emplace_back("pn or n", e);
  }
  SessionEnvelope cut = good;
  ciphertext_of(cut).resize(10);
  bad.emplace_back("cut", cut);
  bad.emplace_back("empty", RegularEnvelope{header_of(cut), {}});

  for (const auto& [what, e] : bad) {
    SCOPED_TRACE(what);
    Session before = b;
    EXPECT_EQ(open(b, e),
              "error: crypto operation failed: aead open failed: tampered or wrong key");
    EXPECT_EQ(b, before);
  }
  // The session's own `ad` is authenticated as well: the unchanged envelope fails in a session
  // whose last ad byte differs.
  Session other_ad = b;
  other_ad.ad.back() ^= 1;
  EXPECT_EQ(open(other_ad, good),
            "error: crypto operation failed: aead open failed: tampered or wrong key");
  // After all these refusals the true message still opens, so no failed try has used up its key.
  EXPECT_EQ(open(b, good), "payload");
}

// Envelopes that claim the most keys a message may make us derive, without opening: the
// session stays as it was and the conversation goes on.
TEST_F(RatchetTest, JunkEnvelopesAtTheGapBoundChangeNothing) {
  auto [a, b] = start_pair(alice, bob);
  ASSERT_EQ(open(a, seal(b, "r")), "r");
  ASSERT_EQ(open(b, seal(a, "m")), "m");
  const Key32 fresh_dh = x25519_public_of(crypto::random_secret<32>());
  const Key32 current_dh = *b.ratchet.dh_recv;
  const std::uint32_t nr = b.ratchet.nr;
  const std::string bad_open =
      "error: crypto operation failed: aead open failed: tampered or wrong key";
  const std::string too_many = "error: crypto operation failed: too many skipped messages";
  struct Case {
    const char* what;
    RatchetHeader header;
    std::string expected;
  };
  // The bound applies to each chain on its own, so pn and n may both reach it in one message.
  // Within the current chain it counts from nr, hence `nr + SKIPPED_GAP_MAX`; in a new chain it
  // counts from 0. Cases at the bound get as far as the failing AEAD check, while one step more is
  // refused as too many.
  const Case cases[] = {
      {"fresh dh, pn = n = bound", {fresh_dh, SKIPPED_GAP_MAX, SKIPPED_GAP_MAX}, bad_open},
      {"current dh, n at the bound", {current_dh, 0, nr + SKIPPED_GAP_MAX}, bad_open},
      {"fresh dh, pn past the bound", {fresh_dh, nr + SKIPPED_GAP_MAX + 1, 0}, too_many},
      {"fresh dh, n past the bound", {fresh_dh, 0, SKIPPED_GAP_MAX + 1}, too_many},
      {"current dh, n past the bound", {current_dh, 0, nr + SKIPPED_GAP_MAX + 1}, too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session before = b;
    EXPECT_EQ(open(b, RegularEnvelope{c.header, Bytes(40, 0x33)}), c.expected);
    EXPECT_EQ(b, before);
  }
  EXPECT_EQ(open(b, seal(a, "after")), "after");
  EXPECT_EQ(open(a, seal(b, "reply")), "reply");
}

// If a forged reply cleared pending_initial, A would stop sending the header that B needs to set
// up its session, before B had shown that it has one. So it may be cleared only after an opening
// succeeds.
TEST_F(RatchetTest, FailedOpeningKeepsPendingInitial) {
  auto [a, b] = start_pair(alice, bob);
  SessionEnvelope reply = seal(b, "r");
  SessionEnvelope forged = reply;
  ciphertext_of(forged)[0] ^= 1;
  EXPECT_NE(open(a, forged), "r");
  EXPECT_TRUE(a.pending_initial);
  EXPECT_EQ(open(a, reply), "r");
  EXPECT_FALSE(a.pending_initial);
}

// Sessions are saved and reloaded after every step of a conversation with late messages.
TEST_F(RatchetTest, StoredFormRoundTripAfterEveryStep) {
  auto [a, b] = start_pair(alice, bob);
  std::map<std::string, SessionEnvelope> wire;
  // "A>x": A seals x; "B<x": B opens x (and the other way round).
  const char* script[] = {"A>m1", "A>m2", "A>m3", "B<m3", "B>r1", "B>r2", "A<r2", "A>m4",
                          "B<m4", "B<m1", "A<r1", "B>r3", "A<r3", "B<m2", "A>m5", "B<m5"};
  for (const char* step : script) {
    SCOPED_TRACE(step);
    Session& self = step[0] == 'A' ? a : b;
    // The label starts at the third character and serves as the plaintext too: "A>m1" seals "m1"
    // and files the envelope under that name for a later "B<m1".
    const std::string label = step + 2;
    if (step[1] == '>')
      wire[label] = seal(self, label);
    else
      EXPECT_EQ(open(self, wire.at(label)), label);
    // Both sessions are replaced, also the one that did nothing in this step, so a field lost in
    // storing would upset the rest of the script.
    for (Session* s : {&a, &b}) {
      Session back = reloaded(*s);
      EXPECT_EQ(back, *s);
      *s = std::move(back);
    }
  }
  // m3 overtook m1 and m2, and r2 overtook r1. The script opens all of them later, so no kept key
  // may remain.
  EXPECT_TRUE(a.ratchet.skipped.empty());
  EXPECT_TRUE(b.ratchet.skipped.empty());
}

// Writes `n` copies of a byte as a JSON array of numbers, the stored form of a key. to_string
// takes the byte as an int, so 3 gives "3" and not a control character. Other lengths than 32
// serve to build broken keys.
std::string numbers(std::uint8_t b, std::size_t n = 32) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(b);
  return s + "]";
}

// Stored sessions have to stay readable, so their text is fixed to the byte. Members keep a set
// order and are not sorted; session and ratchet bytes are number arrays, while the keys of the
// pending header are base64.
TEST(SessionStoredForm, GoldenText) {
  Session s;
  s.ad = {1, 2};
  s.ratchet.root_key = filled(3);
  s.ratchet.send_chain = filled(4);
  s.ratchet.dh_send_priv = filled(5);
  s.ratchet.dh_send_pub = filled(6);
  s.ratchet.dh_recv = filled(7);
  s.ratchet.ns = 1;
  s.ratchet.nr = 2;
  s.ratchet.pn = 3;
  // The entries go in out of order to show the sorting: chains by id, so "aa" comes before "bb",
  // and message numbers by value, so 2 comes before 10, which an ordering by text would turn
  // round.
  s.ratchet.skipped["bb"][10] = filled(8);
  s.ratchet.skipped["bb"][2] = filled(9);
  s.ratchet.skipped["aa"][1] = filled(10);
  s.pending_initial = InitialHeader{filled(0), filled(0xFF), filled(1), 5, 0};
  s.sas_material = {9};

  const std::string golden =
      "{\"ad\":[1,2],\"ratchet\":{\"root_key\":" + numbers(3) + ",\"send_chain\":" + numbers(4) +
      ",\"recv_chain\":null,\"dh_send_priv\":" + numbers(5) + ",\"dh_send_pub\":" + numbers(6) +
      ",\"dh_recv\":" + numbers(7) +
      ",\"ns\":1,\"nr\":2,\"pn\":3,\"skipped\":{\"aa\":{\"1\":" + numbers(10) +
      "},\"bb\":{\"2\":" + numbers(9) + ",\"10\":" + numbers(8) +
      "}}},\"pending_initial\":{\"ik\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\","
      "\"ikdh\":\"//////////////////////////////////////////8=\","
      "\"ek\":\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\",\"spk_epoch\":5,\"opk_id\":0},"
      "\"sas_material\":[9]}";
  EXPECT_EQ(session_to_json(s), golden);
  auto back = session_from_json(golden);
  ASSERT_TRUE(back) << fmt_core_error(back.error());
  EXPECT_EQ(*back, s);

  Session bare = s;
  bare.ratchet.skipped.clear();
  bare.pending_initial.reset();
  const std::string text = session_to_json(bare);
  // Two ways of storing nothing: an empty `skipped` is left out altogether, while a missing
  // pending_initial is written as null.
  EXPECT_EQ(text.find("skipped"), std::string::npos);
  EXPECT_NE(text.find(",\"pending_initial\":null,"), std::string::npos);
}

TEST(SessionStoredForm, ReadsOptionalSpellings) {
  // This text and `header` below are left without their closing brace so that the cases can add
  // members before closing them.
  const std::string ratchet = "{\"root_key\":" + numbers(1) + ",\"dh_send_priv\":" + numbers(2) +
                              ",\"dh_send_pub\":" + numbers(3) + ",\"ns\":0,\"nr\":0,\"pn\":0";
  const std::string header =
      "{\"ik\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"ikdh\":"
      "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"ek\":"
      "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"spk_epoch\":1";
  struct Case {
    const char* what;
    std::string text;
    bool pending;
  };
  const Case cases[] = {
      {"minimal", "{\"ad\":[],\"ratchet\":" + ratchet + "},\"sas_material\":[]}", false},
      {"nulls and unknown members",
       "{\"x\":1,\"ad\":[],\"ratchet\":" + ratchet +
           ",\"send_chain\":null,\"recv_chain\":null,\"dh_recv\":null,\"v\":[]},"
           "\"pending_initial\":null,\"sas_material\":[]}",
       false},
      {"header with opk_id null",
       "{\"ad\":[],\"ratchet\":" + ratchet + "},\"pending_initial\":" + header +
           ",\"opk_id\":null},\"sas_material\":[]}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = session_from_json(c.text);
    ASSERT_TRUE(s) << fmt_core_error(s.error());
    EXPECT_FALSE(s->ratchet.send_chain || s->ratchet.recv_chain || s->ratchet.dh_recv);
    EXPECT_TRUE(s->ratchet.skipped.empty());
    EXPECT_EQ(s->pending_initial.has_value(), c.pending);
    if (c.pending) {
      // A null opk_id means none was used, which is different from id 0: the golden text stores
      // that as a real value.
      EXPECT_FALSE(s->pending_initial->opk_id);
    }
  }
}

TEST(SessionStoredForm, RefusesBrokenText) {
  const std::string keys = "\"dh_send_priv\":" + numbers(2) + ",\"dh_send_pub\":" + numbers(3) +
                           ",\"ns\":0,\"nr\":0,\"pn\":0";
  auto with_ratchet = [&](const std::string& inner) {
    return "{\"ad\":[],\"ratchet\":{" + inner + "},\"sas_material\":[]}";
  };
  struct Case {
    std::string text;
    const char* message;  // start of the JSON error's message
  };
  // The first error met while reading wins: `{"ratchet":{},...}` lacks `ad` too, but the empty
  // ratchet is read before the outer object is checked for missing fields. Message numbers are
  // JSON member names, so they arrive as strings and must still be u32: "x" is a wrong type, and
  // 4294967296 is one above the range.
  const Case cases[] = {
      {"", "EOF while parsing"},
      {"{\"ratchet\":{},\"sas_material\":[]}", "missing field `root_key`"},
      {"{\"ad\":[],\"sas_material\":[]}", "missing field `ratchet`"},
      {"{\"ad\":[256]}", "invalid value: integer `256`, expected u8"},
      {"{\"ad\":\"AQI=\"}", "invalid type"},
      {with_ratchet("\"root_key\":" + numbers(1, 31) + "," + keys),
       "invalid length 31, expected an array of length 32"},
      {with_ratchet("\"root_key\":" + numbers(1, 33) + "," + keys),
       "invalid length 33, expected an array of length 32"},
      {with_ratchet("\"root_key\":" + numbers(1) + "," + keys +
                    ",\"skipped\":{\"aa\":{\"x\":" + numbers(1) + "}}"),
       "invalid type: string \"x\", expected u32"},
      {with_ratchet("\"root_key\":" + numbers(1) + "," + keys +
                    ",\"skipped\":{\"aa\":{\"4294967296\":" + numbers(1) + "}}"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_ratchet("\"root_key\":" + numbers(1) + "," + keys + ",\"skipped\":null"),
       "invalid type: null"},
      {with_ratchet("\"root_key\":" + numbers(1) + "," + keys) + " x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = session_from_json(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, CoreErrorKind::Serde);
    // With position 0, rfind can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.error().json.message.rfind(c.message, 0), 0u) << s.error().json.message;
  }
}

// Skipped keys are filed under the peer's ratchet key, so a receive chain without dh_recv has no
// place to put them. The call has to return an error and store nothing.
TEST(SkipMessageKeys, RecvChainWithoutDhRecvIsRefused) {
  RatchetState st;
  st.recv_chain = filled(1);
  auto r = skip_message_keys(st, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "recv chain implies dh_recv");
  EXPECT_TRUE(st.skipped.empty());
}

// A peer that missed many messages keeps a bounded store and keeps opening new messages.
TEST_F(RatchetTest, MissedManyMessagesStillOpen) {
  auto [a, b] = start_pair(alice, bob);
  auto send_many = [](Session& s, int count) {
    std::vector<SessionEnvelope> out;
    for (int i = 0; i < count; ++i) out.push_back(seal(s, "m" + std::to_string(i)));
    return out;
  };

  // Same chain: 600 messages lost, the 601st and later ones open.
  std::vector<SessionEnvelope> lost = send_many(a, 601);
  EXPECT_EQ(open(b, lost[600]), "m600");
  // start_pair has used number 0, so these messages are 1 to 601 and opening the last skips 600.
  // The store keeps only the newest SKIPPED_KEYS_MAX of those keys, which is why m599 still opens
  // and m0 no longer does.
  EXPECT_EQ(b.ratchet.skipped_count(), SKIPPED_KEYS_MAX);
  EXPECT_EQ(open(b, lost[599]), "m599");  // recent keys are kept
  EXPECT_EQ(open(b, lost[0]),
            "error: crypto operation failed: aead open failed: tampered or wrong key");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(open(b, seal(a, "later")), "later");

  // After a DH step: the earlier chain's keys make room first.
  ASSERT_EQ(open(a, seal(b, "reply")), "reply");
  std::vector<SessionEnvelope> lost2 = send_many(a, 601);
  EXPECT_EQ(open(b, lost2[600]), "m600");
  EXPECT_EQ(b.ratchet.skipped_count(), SKIPPED_KEYS_MAX);
  // The new chain alone has 600 skipped keys, more than the store holds, so the earlier chain's
  // keys have all gone and then the oldest of this chain. "m300" is recent enough to be left.
  ASSERT_EQ(b.ratchet.skipped.size(), 1u);
  EXPECT_EQ(b.ratchet.skipped.begin()->first, hex_encode(header_of(lost2[0]).dh));
  EXPECT_EQ(open(b, lost2[300]), "m300");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(open(b, seal(a, "later")), "later");
}

TEST_F(RatchetTest, OldChainKeysAreEvictedBeforeCurrentOnes) {
  auto [a, b] = start_pair(alice, bob);
  std::vector<SessionEnvelope> old;
  for (int i = 0; i < 11; ++i) old.push_back(seal(a, "old" + std::to_string(i)));
  ASSERT_EQ(open(b, old[10]), "old10");  // 10 keys of the first chain kept
  ASSERT_EQ(open(a, seal(b, "r")), "r");
  std::vector<SessionEnvelope> cur;
  for (int i = 0; i < 506; ++i) cur.push_back(seal(a, "cur" + std::to_string(i)));
  // 10 + 505 = 515 keys for a store of 512. The three dropped are the lowest numbers of the old
  // chain, so old0 fails and old3 opens, while cur0 stays although it is the oldest of the current
  // chain.
  ASSERT_EQ(open(b, cur[505]), "cur505");  // 505 more keys: 3 of the old chain must go
  EXPECT_EQ(b.ratchet.skipped_count(), SKIPPED_KEYS_MAX);
  EXPECT_EQ(open(b, cur[0]), "cur0");
  EXPECT_NE(open(b, old[0]), "old0");
  EXPECT_EQ(open(b, old[3]), "old3");
}

TEST_F(RatchetTest, OneMessageSkippingMoreThanTheGapBoundIsRefused) {
  auto [a, b] = start_pair(alice, bob);
  std::vector<SessionEnvelope> m;
  // start_pair has sent number 0, so m[i] has number i + 1 and B's nr is 1. The last message would
  // skip SKIPPED_GAP_MAX + 1 keys and is refused; the one before it skips exactly SKIPPED_GAP_MAX.
  for (std::uint32_t i = 0; i <= SKIPPED_GAP_MAX + 1; ++i) m.push_back(seal(a, "x"));
  Session before = b;
  EXPECT_EQ(open(b, m.back()), "error: crypto operation failed: too many skipped messages");
  EXPECT_EQ(b, before);
  EXPECT_EQ(open(b, m[SKIPPED_GAP_MAX]), "x");
  EXPECT_EQ(b.ratchet.skipped_count(), SKIPPED_KEYS_MAX);
  // The refused envelope opens now: with the message before it received, nothing is left to skip.
  EXPECT_EQ(open(b, m.back()), "x");
}

}  // namespace
}  // namespace qv
