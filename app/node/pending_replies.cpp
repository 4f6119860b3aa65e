#include "app/node/pending_replies.hpp"

#include <algorithm>

namespace qv {

bool PendingReplies::insert(const std::string& mid, PendingReply reply) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  entries_.insert_or_assign(mid, std::move(reply));
  return true;
}

void PendingReplies::remove(const std::string& mid) {
  std::lock_guard lock(mutex_);
  entries_.erase(mid);
}

std::optional<Frame> PendingReplies::match_reply(Frame frame) {
  const std::string* ref_mid = nullptr;
  if (frame.payload) {
    if (const json::Value* ref = frame.payload->find("ref_mid")) ref_mid = ref->as_string();
  }
  if (!ref_mid) return frame;

  std::shared_ptr<ReplyChannel> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(*ref_mid);
    if (it == entries_.end()) return frame;
    const auto& kinds = it->second.expected_kinds;
    bool answers = frame.kind == FrameKind::Ack || frame.kind == FrameKind::Err ||
                   std::find(kinds.begin(), kinds.end(), frame.kind) != kinds.end();
    if (!answers) return frame;
    slot = std::move(it->second.reply_slot);
    entries_.erase(it);
  }
  // A request whose time ran out at this very moment no longer listens; the frame is dropped.
  slot->try_send(boost::system::error_code{}, std::move(frame));
  return std::nullopt;
}

void PendingReplies::close() {
  std::unordered_map<std::string, PendingReply> ended;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ended.swap(entries_);
  }
  for (auto& [mid, reply] : ended) reply.reply_slot->close();
}

std::size_t PendingReplies::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qv
