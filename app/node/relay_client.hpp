// The client end of one WebSocket connection to a relay node: opening it (ws:// or wss://),
// the writer and reader tasks, and the copyable handle through which frames and requests go
// out. The greeting, the outgoing queue and the requests have files of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/node/pending_replies.hpp"
#include "core/protocol/frame.hpp"
#include "core/result.hpp"

namespace qv {

// How long a request waits for its reply, from the moment its text is queued.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{8000};
// How long name resolution, TCP connect, TLS and the WebSocket handshake may take together.
inline constexpr std::chrono::milliseconds OPEN_TIMEOUT{10000};
// A connection that carries nothing for half this long is pinged; one that carries nothing for
// this long (a peer that slept, a path or a proxy that stopped forwarding) is ended.
inline constexpr std::chrono::milliseconds NODE_IDLE_TIMEOUT{60000};

// What sends and requests fail with once the connection has ended.
inline constexpr const char* kConnectionClosed = "connection closed";

using FrameCallback = std::function<void(Frame)>;
using CloseCallback = std::function<void()>;  // may be empty

// The bytes that may wait in one connection's outgoing queue: a node that stops reading cannot
// make the back end hold more. A send past it fails, and the connection is closed.
inline constexpr std::size_t SEND_QUEUE_MAX_BYTES = 16u << 20;

struct RelayConnectOptions {
  std::chrono::milliseconds open_timeout = OPEN_TIMEOUT;
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  std::chrono::milliseconds idle_timeout = NODE_IDLE_TIMEOUT;
  std::size_t send_queue_max_bytes = SEND_QUEUE_MAX_BYTES;
  // Names this connection; the caller's callbacks capture the same value, so that frames and
  // the close of a connection that is no longer the current one can be told apart.
  std::uint64_t token = 0;
};

// A token no connection of this process has had yet.
std::uint64_t new_connection_token();

namespace relay_detail {
class Sender;
}

// The handle of one connection. Copies share the outgoing queue and the reply table; the
// last copy released closes the queue (the writer still sends what was queued).
class RelayClient {
 public:
  std::string node_fp;  // as the node announced it in its hello reply

  std::uint64_t token() const { return token_; }
  const std::shared_ptr<PendingReplies>& pending_replies() const { return pending_replies_; }
  std::chrono::milliseconds request_timeout() const;

  // Frames that no request takes are held from the start; from this call on they reach
  // on_frame, those held first, in the order they arrived.
  void deliver_frames() const;
  // Ends the connection at once: held and later frames are dropped, the reader and the writer
  // end, waiting requests end with "connection closed while awaiting reply".
  void close() const;

 private:
  friend class RelayClientAccess;
  std::shared_ptr<relay_detail::Sender> outgoing_;
  std::shared_ptr<PendingReplies> pending_replies_;
  std::uint64_t token_ = 0;
};

// Opens the connection, starts its reader and writer on a strand of ex, sends the hello and
// checks the announced fingerprint against expected_fp (absent or empty: any). A connection
// refused after it was opened is closed at once. Errors: "无法连接节点：" and the client's
// text, "节点 hello 响应无效", "节点指纹不匹配：拒绝连接（请核对家庭节点）", and those of
// relay_request.
boost::asio::awaitable<Result<RelayClient, std::string>> relay_connect(
    boost::asio::any_io_executor ex, std::string url, std::optional<std::string> expected_fp,
    FrameCallback on_frame, CloseCallback on_close, RelayConnectOptions options = {});

// Queues the frame; never waits. "connection closed" once the writer has ended.
Result<void, std::string> send_frame(const RelayClient& client, const Frame& frame);

// Sends the frame and waits for the frame that answers it (its payload's ref_mid names the
// request): "request timeout" after the limit, "connection closed while awaiting reply" when
// the connection ends first. The reply is returned whatever its kind.
boost::asio::awaitable<Result<Frame, std::string>> relay_request(
    RelayClient client, Frame frame, std::vector<FrameKind> expected_kinds);

// relay_request for the requests that the node answers with ack or err.
boost::asio::awaitable<Result<Frame, std::string>> request_ack(RelayClient client, Frame frame);

}  // namespace qv
