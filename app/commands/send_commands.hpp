// Sending to a contact over its session: a chat text, the control notices (edit, retract,
// typing, profile) and read receipts. A sealed frame leaves only once the session state that
// produced it is on disk; when that save fails nothing is sent and the command fails with the
// store's text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"

namespace qv {

boost::asio::awaitable<Answer> send_text(Context& ctx, std::string account_id, std::string text);
boost::asio::awaitable<Answer> send_control(Context& ctx, std::string account_id,
                                            std::string kind, std::optional<std::string> ref_id,
                                            std::optional<std::string> text);
// Reads `mid` and any of `more_mids` with one receipt to the contact.
Answer mark_read(Context& ctx, const std::string& account_id, const std::string& mid,
                 const std::vector<std::string>& more_mids = {});

}  // namespace qv
