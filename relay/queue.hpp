// The store-and-forward queue: frames held for recipients that are offline, per queue key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::relay {

// Per-key limits and the time a frame may wait.
inline constexpr std::size_t QUEUE_MAX_FRAMES = 2000;
inline constexpr std::uint64_t QUEUE_MAX_BYTES = 52428800;  // 50 MiB of frame text per key
inline constexpr std::uint64_t STORE_TTL_MS = 86400000;     // 24 hours

// One queued frame, kept as the exact text the sender's connection received.
struct StoredFrame {
  std::string mid;
  std::string sender;  // device id that receipts for this frame go to
  std::string key;     // queue key it lies under: "acct:<ID>" or a device id
  std::string frame_json;
  std::uint64_t size = 0;  // bytes of frame_json, counted against QUEUE_MAX_BYTES
  std::uint64_t stored_at = 0;
};

StoredFrame make_stored_frame(std::string mid, std::string sender, std::string key,
                              std::string frame_json, std::uint64_t now);

// The three maps of the queue. Not synchronised: the node guards one FrameQueue with one mutex,
// and every function below runs under one holding of it, so a frame, its index entry and its
// byte count always change together. Keys whose lists run empty stay, with a count of 0.
struct FrameQueue {
  std::unordered_map<std::string, std::deque<StoredFrame>> frames;  // oldest first
  std::unordered_map<std::string, std::uint64_t> byte_counts;
  std::unordered_map<std::string, std::string> mid_index;  // mid -> key; a mid is queued once
};

enum class QueueInsert {
  Queued,
  Duplicate,  // the mid already waits somewhere; the first copy stays as it was
  OverQuota,  // the key already holds QUEUE_MAX_FRAMES frames, or the bytes would pass the limit
};

QueueInsert queue_insert(FrameQueue& queue, StoredFrame frame);

// Takes the frame of mid out of the queue if it is there. Whoever gets the frame back is the
// one step that removed it; every other caller sees nothing.
std::optional<StoredFrame> queue_remove_by_mid(FrameQueue& queue, std::string_view mid);

// Copies of the frames under key, oldest first; nothing is removed.
std::vector<StoredFrame> queue_pending_for(const FrameQueue& queue, std::string_view key);

// Removes and returns every frame stored at or before cutoff, key by key, oldest first per key.
std::vector<StoredFrame> queue_expire(FrameQueue& queue, std::uint64_t cutoff);

// The cutoff of an expiry sweep at node time now: frames at least STORE_TTL_MS old.
std::uint64_t expiry_cutoff(std::uint64_t now);

std::size_t queue_frame_count(const FrameQueue& queue, std::string_view key);
std::uint64_t queue_byte_count(const FrameQueue& queue, std::string_view key);

}  // namespace qv::relay
