// The home node's network front: the listener, one task per WebSocket connection with a writer
// task each, the two ways handlers answer a connection, and the ways to start and stop a node.
//
// Starting a node:
// - On the caller's runtime: start_node(executor, ...) runs everything on that executor (each
//   connection on its own strand, so the executor may be run by any number of threads), or
//   start_node(executors, ...) spreads the connections across several executors, for instance
//   one single-threaded io_context per core. stop_node ends it: the listener and every
//   connection close and the sweeps end, so the caller's io_context runs out of work.
// - With threads of its own: NodeRunner::start(threads, ...) makes one io_context per thread,
//   spreads the connections across them and stops and joins them in stop() or its destructor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "core/result.hpp"
#include "relay/node_state.hpp"

namespace qv::relay {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct NodeStart {
  std::uint16_t port = 0;
  std::string node_fp;
  // The running node's state, for tests, diagnostics and stop_node; the node's tasks own it.
  std::weak_ptr<NodeState> state;
};

// Binds bind_address:port (0 picks a free port), makes a fresh node identity and starts the
// accept loop on ex. Fails only when the listener cannot be bound; the text is the system's.
Result<NodeStart, std::string> start_node(boost::asio::any_io_executor ex, std::uint16_t port,
                                          NodeConfig config = {},
                                          const std::string& bind_address = "0.0.0.0");
// The same, with the listener and the sweeps on executors[0] and the accepted connections
// spread over all of them in turn. executors must not be empty.
Result<NodeStart, std::string> start_node(std::vector<boost::asio::any_io_executor> executors,
                                          std::uint16_t port, NodeConfig config = {},
                                          const std::string& bind_address = "0.0.0.0");

// Stops the node: no more accepts, every connection closed, the sweeps ended. Safe to call more
// than once and from any thread.
void stop_node(NodeState& state);

// A node with its own threads, one io_context each.
class NodeRunner {
 public:
  // threads 0 means the machine's cores.
  static Result<std::unique_ptr<NodeRunner>, std::string> start(
      unsigned threads, std::uint16_t port, NodeConfig config = {},
      const std::string& bind_address = "0.0.0.0");
  ~NodeRunner();
  NodeRunner(const NodeRunner&) = delete;
  NodeRunner& operator=(const NodeRunner&) = delete;

  std::uint16_t port() const { return start_.port; }
  const std::string& node_fp() const { return start_.node_fp; }
  std::shared_ptr<NodeState> state() const { return start_.state.lock(); }
  unsigned threads() const { return static_cast<unsigned>(contexts_.size()); }
  // Stops the node and joins its threads; once only, later calls do nothing.
  void stop();

 private:
  NodeRunner() = default;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>>
      guards_;
  std::vector<std::thread> threads_;
  NodeStart start_;
  bool stopped_ = false;
};

// Starts the sweeps, then accepts connections for as long as the listener is open, placing
// each on the next of executors (on a strand of its own unless every executor is run by one
// thread); a failed accept is logged and retried after a short pause.
boost::asio::awaitable<void> node_accept_loop(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, std::shared_ptr<NodeState> state,
    std::vector<boost::asio::any_io_executor> executors, bool use_strands = true);

// One accepted TCP stream: WebSocket handshake, read loop, close sequence.
boost::asio::awaitable<void> node_connection_task(boost::asio::ip::tcp::socket stream,
                                                  std::shared_ptr<NodeState> state);

// Writes the queue's messages in order until the queue closes or a write fails.
boost::asio::awaitable<void> node_connection_writer(OutgoingSender queue,
                                                    std::shared_ptr<WebSocket> ws,
                                                    std::chrono::milliseconds write_timeout);

// The periodic sweeps: a tick at once, then one per configured interval, until the node stops.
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
