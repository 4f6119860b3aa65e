// What the commands and the frame handlers need of a node connection: queueing a frame, which
// never waits, and a request that waits for its reply. The real connection and the tests'
// recording fake both stand behind it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/frame.hpp"
#include "core/result.hpp"

namespace qv {

class NodeLink {
 public:
  virtual ~NodeLink() = default;
  // Queues the frame; "connection closed" once the connection has ended.
  virtual Result<void, std::string> send_frame(const Frame& frame) = 0;
  // Sends the frame and waits for the frame that answers it (at most 8 seconds).
  virtual boost::asio::awaitable<Result<Frame, std::string>> request(
      Frame frame, std::vector<FrameKind> expected_kinds) = 0;
};

using NodeLinkPtr = std::shared_ptr<NodeLink>;

class RelayClient;
// A link on the given connection (one that is not installed yet).
NodeLinkPtr link_of(const RelayClient& client);

}  // namespace qv
