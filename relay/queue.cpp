#include "relay/queue.hpp"

#include <utility>

namespace qv::relay {

StoredFrame make_stored_frame(std::string mid, std::string sender, std::string key,
                              std::string frame_json, std::uint64_t now) {
  StoredFrame f;
  f.size = frame_json.size();
  f.mid = std::move(mid);
  f.sender = std::move(sender);
  f.key = std::move(key);
  f.frame_json = std::move(frame_json);
  f.stored_at = now;
  return f;
}

QueueInsert queue_insert(FrameQueue& queue, StoredFrame frame) {
  if (queue.mid_index.contains(frame.mid)) return QueueInsert::Duplicate;
  auto& list = queue.frames[frame.key];
  auto& bytes = queue.byte_counts[frame.key];
  if (list.size() >= QUEUE_MAX_FRAMES || bytes + frame.size > QUEUE_MAX_BYTES) {
    return QueueInsert::OverQuota;
  }
  queue.mid_index.emplace(frame.mid, frame.key);
  bytes += frame.size;
  list.push_back(std::move(frame));
  return QueueInsert::Queued;
}

std::optional<StoredFrame> queue_remove_by_mid(FrameQueue& queue, std::string_view mid) {
  auto idx = queue.mid_index.find(std::string(mid));
  if (idx == queue.mid_index.end()) return std::nullopt;
  const std::string key = std::move(idx->second);
  queue.mid_index.erase(idx);

  auto list = queue.frames.find(key);
  if (list == queue.frames.end()) return std::nullopt;
  for (auto it = list->second.begin(); it != list->second.end(); ++it) {
    if (it->mid != mid) continue;
    StoredFrame out = std::move(*it);
    list->second.erase(it);
    queue.byte_counts[key] -= out.size;
    return out;
  }
  return std::nullopt;
}

std::vector<StoredFrame> queue_pending_for(const FrameQueue& queue, std::string_view key) {
  auto list = queue.frames.find(std::string(key));
  if (list == queue.frames.end()) return {};
  return {list->second.begin(), list->second.end()};
}

std::vector<StoredFrame> queue_expire(FrameQueue& queue, std::uint64_t cutoff) {
  std::vector<StoredFrame> expired;
  for (auto& [key, list] : queue.frames) {
    auto& bytes = queue.byte_counts[key];
    for (auto it = list.begin(); it != list.end();) {
      if (it->stored_at > cutoff) {
        ++it;
        continue;
      }
      queue.mid_index.erase(it->mid);
      bytes -= it->size;
      expired.push_back(std::move(*it));
      it = list.erase(it);
    }
  }
  return expired;
}

std::uint64_t expiry_cutoff(std::uint64_t now) {
  return now < STORE_TTL_MS ? 0 : now - STORE_TTL_MS;
}

std::size_t queue_frame_count(const FrameQueue& queue, std::string_view key) {
  auto list = queue.frames.find(std::string(key));
  return list == queue.frames.end() ? 0 : list->second.size();
}

std::uint64_t queue_byte_count(const FrameQueue& queue, std::string_view key) {
  auto bytes = queue.byte_counts.find(std::string(key));
  return bytes == queue.byte_counts.end() ? 0 : bytes->second;
}

}  // namespace qv::relay
