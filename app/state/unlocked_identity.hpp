// The identity unlocked on this device, with everything that lives only while it is unlocked.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/runtime/mailbox.hpp"
#include "app/state/signal_payload.hpp"
#include "core/crypto/secret.hpp"
#include "core/identity/keys.hpp"
#include "core/session/ratchet.hpp"

namespace qv {

// The sending end of the queue on which a running outgoing file transfer waits for the
// peer's answer.
using AnswerSender = rtc::MailboxSender<rtc::SignalPayload>;

struct UnlockedIdentity {
  std::string nickname;
  std::map<std::string, Session> sessions;             // contact account id -> session
  std::map<std::string, std::string> device_accounts;  // device id -> contact account id
  std::map<std::string, AnswerSender> answer_waiters;  // contact account id -> answer queue
  Identity identity;
  SigningKey device_key;
  std::uint64_t created_at = 0;
  SecretKey32 db_key;  // a copy of the open store's key, for sealing and opening rows
  std::uint32_t opk_next = 0;
};

// Wipes the identity's and the device key's secret bytes and the database key, and frees
// the nickname and the maps. Cannot fail.
void release_unlocked_identity(UnlockedIdentity& u) noexcept;

// This device's id on the node (the device key's fingerprint) and the own account id.
std::string own_device_id(const UnlockedIdentity& u);
std::string own_account_id(const UnlockedIdentity& u);

}  // namespace qv
