// The requests of one node connection that wait for their reply, and the matching of every
// frame the connection reads against them.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/protocol/frame.hpp"

namespace qv {

// Carries the one reply of one request; closed without a frame when the connection ends.
using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Frame)>;

struct PendingReply {
  std::vector<FrameKind> expected_kinds;
  std::shared_ptr<ReplyChannel> reply_slot;
};

class PendingReplies {
 public:
  // Registers a request under its frame's mid, replacing an entry of the same mid. False once
  // the connection has ended: nothing could answer it any more.
  bool insert(const std::string& mid, PendingReply reply);
  void remove(const std::string& mid);

  // Gives the frame to the request that its payload's "ref_mid" names. Ack and err frames go
  // to any request they name; other kinds only to a request that expects that kind. A frame
  // that names no waiting request (a presence change, a late reply, an acknowledgement of a
  // sent message) is handed back.
  std::optional<Frame> match_reply(Frame frame);

  // The connection has ended: every waiting request ends now, and later inserts fail.
  void close();

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PendingReply> entries_;
  bool closed_ = false;
};

}  // namespace qv
