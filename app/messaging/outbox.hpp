// The only code that seals application messages. A sealed frame leaves only after a save that
// reported success holds the session state that sealed it (and the message row, where there
// is one): a frame that never left may be sealed again under the same header, one that left
// never is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/node/node_link.hpp"
#include "app/state/context.hpp"
#include "app/state/store_saver.hpp"
#include "app/store/rows.hpp"
#include "core/protocol/app_message.hpp"
#include "core/protocol/frame.hpp"

namespace qv {

struct Outgoing {
  std::string account_id;
  AppMessage message;
  std::string frame_mid;                 // empty: a fresh mid
  std::string to;                        // empty: every device of the contact's account
  std::optional<db::MessageRow> record;  // stored with the session, in the same hold
};

// With the `unlocked_identity` lock held: seals the message with the contact's session and
// writes the session row (and the record) in one store change. Fails with "会话不存在", the
// sealing's text, "本地库未打开" or the row's text.
Result<Frame, std::string> seal_and_keep(Context& ctx, UnlockedIdentity& u, const Outgoing& item);

// Hands the frames to `link` in order once a save that holds every change marked so far has
// succeeded, on the saver's thread (so frames keep their order). A failed save sends nothing
// and gives its text; a failed send gives the connection's text and sends no later frame.
boost::asio::awaitable<SaveResult> send_after_save(Context& ctx, NodeLinkPtr link,
                                                   std::vector<Frame> frames);
// The same, for frames that no command waits on: a failure is one line on standard error
// naming `what`. `done`, when given, runs after the frames were handed over (or not).
void post_after_save(Context& ctx, NodeLinkPtr link, std::vector<Frame> frames, std::string what,
                     std::function<void(const SaveResult&)> done = {});
// Blocks the calling thread (never the saver's or the reader's) until the frames were handed
// over; for the direct commands.
SaveResult send_after_save_blocking(Context& ctx, NodeLinkPtr link, std::vector<Frame> frames);

// Seals the message (taking the `unlocked_identity` lock: "身份未解锁" without an identity)
// and sends it on the current node connection ("节点未连接" without one) after the save.
boost::asio::awaitable<SaveResult> outbox_send(Context& ctx, Outgoing item);

// Sends `message` to the contact's account through the outbox. Fails with "身份未解锁",
// "会话不存在", the sealing's text, "节点未连接" or the save's or the send's text.
boost::asio::awaitable<SaveResult> seal_and_send(Context& ctx, const std::string& account_id,
                                                 const AppMessage& message);

}  // namespace qv
