// What one incoming frame writes to disk: the journal bytes of a text, a receipt, a typing
// notice and a profile update from a contact, each after a history of frames that leave only
// their record as handled frames, so that a cost growing with that history shows. One back
// end with its store in a temporary folder; the frames come from a peer in this program,
// through a node connection that only records what is sent.
// "--quick" uses small counts (a smoke run).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend/headless.hpp"
#include "app/messaging/inbound.hpp"
#include "app/state/local_store.hpp"
#include "app/store/rows.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/app_message.hpp"
#include "core/session/envelope.hpp"
#include "core/session/ratchet.hpp"
#include "core/session/x3dh.hpp"

#include "bench/timing.hpp"
#include "tests/support/bundle_reply.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using json::Value;
using qv::bench::check;

class QuietLink : public NodeLink {
 public:
  Result<void, std::string> send_frame(const Frame&) override { return {}; }
  boost::asio::awaitable<Result<Frame, std::string>> request(Frame,
                                                             std::vector<FrameKind>) override {
    co_return err(std::string("no node"));
  }
};

Identity identity_of(std::uint8_t fill) {
  Key32 seed;
  seed.fill(fill);
  return identity_from_seed(seed).value();
}

struct Peer {
  Identity id;
  Session session;
  std::string device = std::string(64, 'b');

  Frame frame(AppMessageType type, Value body, std::string_view to_account) {
    AppMessage m = new_app_message(type, std::move(body));
    std::string text = serialize_app_message(m).value();
    auto env = ratchet_encrypt(session,
                               crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()))
                   .value();
    Frame f =
        frame_with_route(new_frame(FrameKind::Msg), device, "acct:" + std::string(to_account));
    f.payload = envelope_to_msg_payload(env);
    if (type == AppMessageType::ChatText) f.mid = m.id;
    return f;
  }
};

std::uint64_t journal_bytes(App& app) {
  std::lock_guard lock(app.db.mutex);
  return db::journal_status(*app.db.value).bytes;
}

// Mean journal bytes per frame over `count` frames of one kind; a frame after which the
// journal was compacted (it shrank) is left out of the mean.
double bytes_per_frame(Headless& back, Peer& peer, const std::string& me, AppMessageType type,
                       int count) {
  Context& ctx = back.context();
  std::uint64_t total = 0;
  int measured = 0;
  for (int i = 0; i < count; ++i) {
    Value body = Value::object();
    if (type == AppMessageType::ChatText) body = Value::object({{"text", "a text of some length"}});
    if (type == AppMessageType::ChatReceipt)
      body = Value::object({{"read_ids", Value::array({new_mid()})}});
    if (type == AppMessageType::SysProfile) body = Value::object({{"nickname", "peer"}});
    const std::uint64_t before = journal_bytes(ctx.app);
    handle_relay_frame(ctx, peer.frame(type, std::move(body), me));
    check(ctx.saver().wait_saved().ok(), "save");
    const std::uint64_t after = journal_bytes(ctx.app);
    if (after >= before) {
      total += after - before;
      ++measured;
    }
  }
  return measured ? static_cast<double>(total) / measured : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int history = quick ? 60 : 600;
  const int count = quick ? 10 : 100;

  char tmpl[] = "/tmp/qv-frame-writes-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "temp folder");
  const fs::path root(tmpl);
  {
    Headless back(root / "quorvel");
    Context& ctx = back.context();
    auto link = std::make_shared<QuietLink>();
    ctx.link_source().set([link] { return NodeLinkPtr(link); });
    Key32 seed;
    seed.fill(7);
    check(db::open_local_store(ctx.app, ctx.data_dir(), seed, "me", 1).ok(), "unlock");
    const Identity me = identity_of(7);
    const std::string me_account = short_key_code(me.ik());

    Peer peer{identity_of(1), {}};
    peer.session =
        initiate_session(peer.id, prekey_bundle_from_reply(bundle_reply(me, 1000)).value()).value();
    {
      std::lock_guard a(ctx.app.unlocked_identity.mutex);
      std::lock_guard b(ctx.app.db.mutex);
      check(db::upsert_contact(*ctx.app.db.value, short_key_code(peer.id.ik()), "peer").ok(),
            "contact");
    }
    // The first text starts the session; the typing notices fill the history of handled frames.
    bytes_per_frame(back, peer, me_account, AppMessageType::ChatText, 1);
    bytes_per_frame(back, peer, me_account, AppMessageType::ChatTyping, history);

    std::printf(
        "journal bytes per incoming frame, after %d typing notices\n",
        history);
    const struct {
      const char* name;
      AppMessageType type;
    } kinds[] = {{"text", AppMessageType::ChatText},
                 {"receipt", AppMessageType::ChatReceipt},
                 {"typing", AppMessageType::ChatTyping},
                 {"profile", AppMessageType::SysProfile}};
    for (const auto& k : kinds)
      std::printf("  %-8s %8.0f B\n", k.name,
                  bytes_per_frame(back, peer, me_account, k.type, count));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
