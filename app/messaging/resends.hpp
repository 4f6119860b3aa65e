// Texts that go again: those the node dropped while their contact was offline, and those a
// connection ended before the node answered for them.
#pragma once

#include <string>

#include "app/state/context.hpp"

namespace qv {

// Seals again every "queued" text of the contact, oldest first, under its own id, and sends
// each once the session is saved: the node dropped them while the contact was offline.
void resend_queued_texts(Context& ctx, const std::string& account_id);

// The connection the texts still "sent" went out on has ended (or is replaced) before the node
// answered for them: they may never have reached it, so they become "queued" and go again
// when their contact is next seen online, as texts the node refused do.
void requeue_unanswered_texts(Context& ctx);

}  // namespace qv
