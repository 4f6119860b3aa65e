// A journal damaged before its end (a flipped bit in a record with records after it) leaves
// the store older than what went out: no session of it seals again, the journal is kept
// aside, and the next text to the contact starts a new session that the contact accepts,
// so that no ratchet header (dh, n) goes out twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/platform/files.hpp"
#include "app/store/journal.hpp"
#include "core/encoding.hpp"
#include "tests/app/support/flow_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;

class DamagedJournal : public FlowTest {
 protected:
  std::filesystem::path dir() { return root_.path() / "quorvel"; }
  Answer send(const Peer& p, const std::string& text) {
    return call("send_text", Value::object({{"accountId", p.account()}, {"text", text}}));
  }
  // Where each record starts in a journal.
  static std::vector<std::size_t> record_starts(const Bytes& j) {
    std::vector<std::size_t> out;
    std::size_t at = db::kJournalHeaderSize;
    while (at + 4 <= j.size()) {
      const std::size_t len = j[at] | j[at + 1] << 8 | j[at + 2] << 16 | j[at + 3] << 24;
      if (len == 0) break;
      out.push_back(at);
      at += 4 + len;
    }
    return out;
  }
};

TEST_F(DamagedJournal, AFlippedBitMakesEverySessionStartAgainAndNoHeaderRepeats) {
  Peer peer = Peer::starting_with(me(), 1);
  add_contact_row(peer.account(), peer.device);
  deliver(peer.text("hello", me_account()));
  link_->take();

  std::set<std::pair<std::string, std::uint32_t>> headers;
  auto header_of = [](const Frame& f) {
    auto env = envelope_from_msg_payload(f.payload).value();
    const RatchetHeader& h = envelope_ratchet_header(env);
    return std::pair{base64_encode(h.dh.data(), h.dh.size()), h.n};
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(send(peer, "before " + std::to_string(i)).ok());
    for (const Frame& f : link_->take())
      if (f.kind == FrameKind::Msg) {
        ASSERT_TRUE(peer.open(f));
        headers.insert(header_of(f));
      }
  }
  ASSERT_EQ(headers.size(), 4u);

  // The files as a crash would leave them; closing would fold the journal into the image.
  const Bytes image = platform::read_file(dir() / "store.db").value();
  Bytes journal = platform::read_file(dir() / db::kJournalFile).value();
  const auto starts = record_starts(journal);
  ASSERT_GE(starts.size(), 4u);
  back_.reset();
  journal[starts[starts.size() - 3] + 4 + 20] ^= 0x10;
  ASSERT_TRUE(platform::write_file_synced(dir() / "store.db", image).ok());
  ASSERT_TRUE(platform::write_file_synced(dir() / db::kJournalFile, journal).ok());

  ::testing::internal::CaptureStderr();
  start();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("[db] ", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(platform::read_file(dir() / "store.journal.bad").value(), journal)
      << "the damaged journal is kept aside as it was";
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    EXPECT_TRUE(app().unlocked_identity.value->sessions.empty());
  }

  // The next text starts a new session from the contact's keys, as a first text does.
  Frame bundle = new_frame(FrameKind::KeypkgGet);
  bundle.payload = bundle_reply(peer.id, 1001);
  link_->script(bundle);
  auto after = send(peer, "after the damage");
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(link_->requests().size(), 1u);
  EXPECT_EQ(link_->requests()[0].kind, FrameKind::KeypkgGet);
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(headers.insert(header_of(sent[0])).second) << "a header went out twice";
  auto env = envelope_from_msg_payload(sent[0].payload).value();
  ASSERT_NE(envelope_initial_header(env), nullptr);
  peer.session = accept_session(peer.id, env).value();
  auto opened = peer.open(sent[0]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened->body.get_string("text"), "after the damage");

  // And the session holds across a restart: the next text needs no keys from the node.
  restart();
  ASSERT_TRUE(send(peer, "later").ok());
  EXPECT_TRUE(link_->requests().empty());
  sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(headers.insert(header_of(sent[0])).second) << "a header went out twice";
  EXPECT_TRUE(peer.open(sent[0]));
}

}  // namespace
}  // namespace qv::testing
