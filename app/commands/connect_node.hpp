// Attaching the unlocked identity to a relay node: connect_node, the two callbacks it hands the
// connection, and the end of a connection that belongs to an account no longer unlocked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/node/relay_client.hpp"
#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"

namespace qv {

// Opens the connection, registers the account and this device, authenticates, subscribes to
// presence, pulls what the node kept, announces the nickname to every contact with a session,
// installs the connection in `relay` and emits "evt://conn" {"online": true}. Answers
// {"node_fp": ...}. A connection that fails after it was opened is closed.
boost::asio::awaitable<Answer> connect_node(Context& ctx, std::string url,
                                            std::optional<std::string> expected_fp);

// The reader's callbacks of the connection named by token. Frames and the close of a
// connection that is not the installed one change nothing.
void on_relay_frame(Context& ctx, std::uint64_t token, Frame frame);
void on_relay_closed(Context& ctx, std::uint64_t token);

// The account id of the unlocked identity, if one is unlocked.
std::optional<std::string> unlocked_account_id(App& app);

// After an unlock: when the unlocked account is not `before`, the installed connection (which
// was authenticated for the other account) is closed and "evt://conn" {"online": false} is
// emitted, so that the page connects again.
void end_connection_of_previous_account(Context& ctx, const std::optional<std::string>& before);

}  // namespace qv
