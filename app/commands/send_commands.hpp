// Sending to a contact over its session: a chat text, the control notices (edit, retract,
// typing, profile) and read receipts. A sealed frame leaves only once the session state that
// produced it is on disk; when that save fails nothing is sent and the command fails with the
// store's text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/context.hpp"
#include "app/runtime/responder.hpp"

namespace qv {

boost::asio::awaitable<Answer> send_text(Context& ctx, std::string account_id, std::string text);
boost::asio::awaitable<Answer> send_control(Context& ctx, std::string account_id,
                                            std::string kind, std::optional<std::string> ref_id,
                                            std::optional<std::string> text);
// Reads `mid` and any of `more_mids` with one receipt to the contact.
Answer mark_read(Context& ctx, const std::string& account_id, const std::string& mid,
                 const std::vector<std::string>& more_mids = {});

// Seals again every "queued" text of the contact, oldest first, under its own id, and sends
// each once the session is saved: the node dropped them while the contact was offline.
void resend_queued_texts(Context& ctx, const std::string& account_id);

// The connection the texts still "sent" went out on has ended (or is replaced) before the node
// answered for them: they may never have reached it, so they become "queued" and go again
// when their contact is next seen online, as texts the node refused do.
void requeue_unanswered_texts(Context& ctx);

}  // namespace qv
