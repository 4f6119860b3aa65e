// What one text from a stranger (an account that is not a contact) costs the receiving back
// end once 10 and once 1,000 strangers have written: the journal bytes of its save and the
// time to handle it, beside what strangers make it hold (stored messages, sessions).
// The node is a fake one in the process that answers key checks at once.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/headless.hpp"
#include "app/messaging/inbound.hpp"
#include "app/state/local_store.hpp"
#include "app/store/rows.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/app_message.hpp"
#include "core/protocol/payloads.hpp"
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
using qv::bench::Clock;
using qv::bench::ms_since;

Identity identity_numbered(int n) {
  Key32 seed{};
  seed[0] = 0x6b;
  seed[1] = static_cast<std::uint8_t>(n & 0xff);
  seed[2] = static_cast<std::uint8_t>(n >> 8);
  return identity_from_seed(seed).value();
}

// Counts acknowledgements; answers every "keypkg.get" from the bundles it was given.
class Node : public NodeLink {
 public:
  Result<void, std::string> send_frame(const Frame& f) override {
    if (f.kind == FrameKind::Ack) ++acks;
    return {};
  }
  boost::asio::awaitable<Result<Frame, std::string>> request(Frame frame,
                                                             std::vector<FrameKind>) override {
    std::optional<Value> bundle;
    if (auto account = frame.payload ? frame.payload->get_string("account_id") : std::nullopt) {
      std::lock_guard lock(mutex);
      if (auto it = bundles.find(*account); it != bundles.end()) bundle = it->second;
    }
    if (!bundle) co_return err(std::string("request timeout"));
    Frame reply = new_frame(FrameKind::KeypkgGet);
    reply.payload = std::move(*bundle);
    co_return reply;
  }
  std::atomic<std::size_t> acks{0};
  std::mutex mutex;
  std::map<std::string, Value> bundles;
};

struct Receiver {
  std::unique_ptr<Headless> back;
  std::shared_ptr<Node> node = std::make_shared<Node>();
  Identity me = identity_numbered(9999);
  int next = 0;

  explicit Receiver(const fs::path& dir) : back(std::make_unique<Headless>(dir)) {
    Context& ctx = back->context();
    auto node_ptr = node;
    ctx.link_source().set([node_ptr] { return NodeLinkPtr(node_ptr); });
    check(db::open_local_store(ctx.app, ctx.data_dir(), me.seed.span(), "me", 1).ok(), "unlock");
  }
  Context& ctx() { return back->context(); }

  // A text from a stranger who has not written before, as its first envelope.
  Frame stranger_text() {
    const int n = next++;
    Identity id = identity_numbered(n);
    {
      std::lock_guard lock(node->mutex);
      node->bundles.insert_or_assign(short_key_code(id.ik()), bundle_reply(id, 3));
    }
    Session s = initiate_session(id, prekey_bundle_from_reply(bundle_reply(me, 5000 + n)).value()).value();
    AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", std::string(100, 't')}}));
    std::string text = serialize_app_message(m).value();
    auto env = ratchet_encrypt(s, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                   text.size()))
                   .value();
    char device[65];
    std::snprintf(device, sizeof device, "%064x", n + 1);
    Frame f = frame_with_route(new_frame(FrameKind::Msg), device, "acct:" + short_key_code(me.ik()));
    f.mid = m.id;  // as senders do for chat messages
    f.payload = envelope_to_msg_payload(env);
    return f;
  }
  void wait_acks(std::size_t n) {
    for (int i = 0; i < 20000 && node->acks < n; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    check(node->acks >= n, "acknowledgements");
    (void)ctx().saver().wait_saved();
  }
  // Texts from `count` new strangers, at most 50 waiting for their check at once.
  void fill(int count) {
    for (int done = 0; done < count;) {
      const int batch = std::min(50, count - done);
      const std::size_t acked = node->acks;
      for (int i = 0; i < batch; ++i) handle_relay_frame(ctx(), stranger_text());
      done += batch;
      wait_acks(acked + static_cast<std::size_t>(batch));
    }
  }
  db::JournalStatus journal() {
    std::lock_guard lock(ctx().app.db.mutex);
    return db::journal_status(*ctx().app.db.value);
  }
  std::int64_t stranger_messages() {
    std::lock_guard lock(ctx().app.db.mutex);
    return db::count_stranger_messages(*ctx().app.db.value).value_or(-1);
  }
  std::size_t sessions() {
    std::lock_guard lock(ctx().app.unlocked_identity.mutex);
    return ctx().app.unlocked_identity.value->sessions.size();
  }
};

void measure(const fs::path& root, int strangers) {
  Receiver r(root / ("n" + std::to_string(strangers)));
  r.fill(strangers);
  // One text at a time from a new stranger; a save that compacted the journal is not counted.
  std::vector<std::uint64_t> bytes;
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const auto before = r.journal();
    const std::size_t acks = r.node->acks;
    auto t0 = Clock::now();
    handle_relay_frame(r.ctx(), r.stranger_text());
    r.wait_acks(acks + 1);
    ms.push_back(ms_since(t0));
    const auto after = r.journal();
    if (after.records == before.records + 1) bytes.push_back(after.bytes - before.bytes);
  }
  // The two queries each stranger text runs once strangers hold their bound.
  double query_us = 0;
  {
    std::lock_guard lock(r.ctx().app.db.mutex);
    db::Db& db = *r.ctx().app.db.value;
    constexpr int kRounds = 200;
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      check(db::count_stranger_messages(db).ok(), "count");
      check(db::stranger_heard_longest_ago(db, "").ok(), "oldest");
    }
    query_us = ms_since(t0) * 1000.0 / kRounds;
  }
  std::sort(bytes.begin(), bytes.end());
  std::sort(ms.begin(), ms.end());
  std::printf("%5d strangers: journal bytes of one stranger text median %llu (min %llu, max %llu, %zu saves), "
              "handled in median %.2f ms (bound queries %.0f us); strangers' stored messages %lld, "
              "sessions %zu\n",
              strangers, bytes.empty() ? 0ull : static_cast<unsigned long long>(bytes[bytes.size() / 2]),
              bytes.empty() ? 0ull : static_cast<unsigned long long>(bytes.front()),
              bytes.empty() ? 0ull : static_cast<unsigned long long>(bytes.back()), bytes.size(),
              ms[ms.size() / 2], query_us, static_cast<long long>(r.stranger_messages()),
              r.sessions());
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  char tmpl[] = "/tmp/qv-bench-strangers-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "temp folder");
  const fs::path root(tmpl);
  for (int n : {10, quick ? 100 : 1000}) measure(root, n);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
