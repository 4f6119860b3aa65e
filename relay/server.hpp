// The home node's network front: the listener, one task per WebSocket connection with a writer
// task each, and the two ways handlers answer a connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "core/result.hpp"
#include "relay/node_state.hpp"

namespace qv::relay {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct NodeStart {
  std::uint16_t port = 0;
  std::string node_fp;
  // The running node's state, for tests and diagnostics; the accept loop owns it.
  std::weak_ptr<NodeState> state;
};

// Binds bind_address:port (0 picks a free port), makes a fresh node identity and starts the
// accept loop on ex. Fails only when the listener cannot be bound; the text says why.
Result<NodeStart, std::string> start_node(boost::asio::any_io_executor ex, std::uint16_t port,
                                          NodeConfig config = {},
                                          const std::string& bind_address = "0.0.0.0");

// Starts the sweeps, then accepts connections for as long as the listener is open; a failed
// accept is logged and retried after a short pause.
boost::asio::awaitable<void> node_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                              std::shared_ptr<NodeState> state);

// One accepted TCP stream: WebSocket handshake, read loop, close sequence.
boost::asio::awaitable<void> node_connection_task(boost::asio::ip::tcp::socket stream,
                                                  std::shared_ptr<NodeState> state);

// Writes the queue's messages in order until the queue closes or a write fails.
boost::asio::awaitable<void> node_connection_writer(OutgoingSender queue,
                                                    std::shared_ptr<WebSocket> ws);

// The periodic sweeps: a tick at once, then one per configured interval.
boost::asio::awaitable<void> node_ack_timeout_sweep(std::shared_ptr<NodeState> state);
boost::asio::awaitable<void> node_expiry_sweep(std::shared_ptr<NodeState> state);

// Queues the frame on the connection; an unknown id or a closed queue is ignored.
void node_send_frame(NodeState& state, std::uint64_t conn_id, const Frame& frame);
// An err frame {ref_mid, code, msg} to the connection.
void node_send_error(NodeState& state, std::uint64_t conn_id, const std::string& ref_mid,
                     ErrorCode code, const std::string& msg);

// store_enabled of the account found for a device; empty when there is none. Called with the
// accounts lock held.
std::optional<bool> account_store_enabled(
    const AccountStore& store, const std::optional<std::pair<std::string, std::string>>& found);

}  // namespace qv::relay
