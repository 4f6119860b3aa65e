// The contact and history commands: the conversation list, one conversation with its safety
// code, the user's name for a contact, emptying a conversation and removing a contact.
#pragma once

#include <string>

#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"

namespace qv {

Answer list_contacts(Context& ctx);
Answer open_chat(Context& ctx, const std::string& account_id);
Answer rename_contact(Context& ctx, const std::string& account_id, const std::string& nickname);
Answer clear_messages(Context& ctx, const std::string& account_id);
Answer delete_contact(Context& ctx, const std::string& account_id);

}  // namespace qv
