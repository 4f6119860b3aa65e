#include "relay/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>

#include "relay/handlers.hpp"

namespace qv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// The err frame for a text that is no readable frame: no ref_mid, the core error's text.
std::string unreadable_frame_reply(const CoreError& error) {
  Frame reply =
      frame_with_payload(new_frame(FrameKind::Err),
                         unreadable_frame_error_json(ErrorCode::E_VERSION, fmt_core_error(error)));
  auto text = serialize_frame(reply);
  return text ? std::move(*text) : std::string();
}

// Removes the connection; the device it spoke for, when this was the device's last
// authenticated connection (only then has the device gone offline).
std::optional<std::string> remove_connection(NodeState& state, std::uint64_t conn_id) {
  std::lock_guard lock(state.connections_mutex);
  auto it = state.connections.find(conn_id);
  if (it == state.connections.end()) return std::nullopt;
  std::optional<std::string> device = std::move(it->second.device_id);
  state.connections.erase(it);
  if (!device) return std::nullopt;
  for (const auto& [id, entry] : state.connections) {
    if (entry.device_id == device) return std::nullopt;
  }
  return device;
}

asio::awaitable<void> run_periodic(std::shared_ptr<NodeState> state,
                                   std::chrono::milliseconds period, void (*tick)(NodeState&)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    tick(*state);
    // Late ticks are not caught up one by one: the next one is due a period after the last.
    next = std::max(next + period, std::chrono::steady_clock::now());
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
  }
}

}  // namespace

Result<NodeStart, std::string> start_node(asio::any_io_executor ex, std::uint16_t port,
                                          NodeConfig config, const std::string& bind_address) {
  error_code ec;
  auto address = asio::ip::make_address(bind_address, ec);
  if (ec) return err("invalid bind address " + bind_address + ": " + ec.message());
  tcp::endpoint endpoint(address, port);
  tcp::acceptor listener(ex);
  if (listener.open(endpoint.protocol(), ec); ec) return err("listen: " + ec.message());
  if (listener.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return err("listen: " + ec.message());
  }
  if (listener.bind(endpoint, ec); ec) {
    return err("bind " + bind_address + ":" + std::to_string(port) + ": " + ec.message());
  }
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return err("listen: " + ec.message());
  }
  std::uint16_t bound = listener.local_endpoint(ec).port();
  if (ec) return err("listen: " + ec.message());

  auto state = std::make_shared<NodeState>(
      make_node_identity(), std::make_unique<MemoryAccountStore>(), std::move(config));
  NodeStart started{bound, state->identity.node_fp, state};
  asio::co_spawn(ex, node_accept_loop(std::move(listener), std::move(state)), asio::detached);
  return started;
}

asio::awaitable<void> node_accept_loop(tcp::acceptor listener, std::shared_ptr<NodeState> state) {
  auto ex = co_await asio::this_coro::executor;
  if (state->config.run_sweeps) {
    asio::co_spawn(ex, node_expiry_sweep(state), asio::detached);
    asio::co_spawn(ex, node_ack_timeout_sweep(state), asio::detached);
  }
  asio::steady_timer pause(ex);
  while (listener.is_open()) {
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(ex), use_nothrow);
    if (!ec) {
      auto conn_ex = socket.get_executor();
      asio::co_spawn(conn_ex, node_connection_task(std::move(socket), state), asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    std::fprintf(stderr, "[relay] accept failed: %s\n", ec.message().c_str());
    pause.expires_after(state->config.accept_retry_delay);
    auto [wait_ec] = co_await pause.async_wait(use_nothrow);
    if (wait_ec) co_return;
  }
}

asio::awaitable<void> node_connection_task(tcp::socket stream, std::shared_ptr<NodeState> state) {
  auto ws = std::make_shared<WebSocket>(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = state->config.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->read_message_max(FRAME_TEXT_MAX_BYTES);
  ws->text(true);

  if (auto [ec] = co_await ws->async_accept(use_nothrow); ec) co_return;

  auto ex = ws->get_executor();
  auto queue = std::make_shared<OutgoingQueue>(ex, state->config.outgoing_max_bytes);
  // A peer that lets its queue overflow is cut off; closing the socket ends both tasks.
  queue->set_on_overflow([weak = std::weak_ptr<WebSocket>(ws), ex] {
    asio::post(ex, [weak] {
      if (auto ws = weak.lock()) beast::get_lowest_layer(*ws).close();
    });
  });
  const std::uint64_t conn_id = state->next_seq.fetch_add(1);
  {
    std::lock_guard lock(state->connections_mutex);
    state->connections.emplace(conn_id, ConnectionEntry{std::nullopt, {}, queue});
  }
  asio::co_spawn(ex, node_connection_writer(queue, ws), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, use_nothrow);
    if (ec) break;
    if (!ws->got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto frame = parse_frame(text);
    if (frame) {
      node_handle_frames(*state, conn_id, std::move(*frame), text);
    } else {
      queue->push(unreadable_frame_reply(frame.error()));
    }
  }

  if (auto device = remove_connection(*state, conn_id)) {
    std::optional<std::pair<std::string, std::string>> owner;
    {
      std::lock_guard lock(state->accounts_mutex);
      owner = state->accounts->account_of_device(*device);
    }
    if (owner) node_publish_presence(*state, owner->first, *device, false);
  }
  queue->close();
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

asio::awaitable<void> node_connection_writer(OutgoingSender queue, std::shared_ptr<WebSocket> ws) {
  for (;;) {
    std::optional<std::string> text = co_await queue->next();
    if (!text) break;
    auto [ec, n] = co_await ws->async_write(asio::buffer(*text), use_nothrow);
    if (ec) break;
  }
}

asio::awaitable<void> node_ack_timeout_sweep(std::shared_ptr<NodeState> state) {
  auto period = state->config.ack_sweep_interval;
  co_await run_periodic(std::move(state), period, &node_ack_sweep_tick);
}

asio::awaitable<void> node_expiry_sweep(std::shared_ptr<NodeState> state) {
  auto period = state->config.expiry_sweep_interval;
  co_await run_periodic(std::move(state), period, &node_expiry_sweep_tick);
}

void node_send_frame(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  auto text = serialize_frame(frame);
  if (!text) return;
  std::lock_guard lock(state.connections_mutex);
  auto it = state.connections.find(conn_id);
  if (it != state.connections.end()) it->second.outgoing->push(std::move(*text));
}

void node_send_error(NodeState& state, std::uint64_t conn_id, const std::string& ref_mid,
                     ErrorCode code, const std::string& msg) {
  Frame reply = frame_with_payload(new_frame(FrameKind::Err),
                                   error_payload_to_json(ErrorPayload{ref_mid, code, msg}));
  node_send_frame(state, conn_id, reply);
}

std::optional<bool> account_store_enabled(
    const AccountStore& store, const std::optional<std::pair<std::string, std::string>>& found) {
  if (!found) return std::nullopt;
  auto record = store.get_account(found->first);
  if (!record) return std::nullopt;
  return record->store_enabled;
}

}  // namespace qv::relay
