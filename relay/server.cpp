#include "relay/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

#include "relay/handlers.hpp"
#include "relay/presence.hpp"

namespace qv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// The completion of every task the node spawns: an exception that ended the task becomes one
// "[relay]" line, and the node goes on.
auto log_exception(std::weak_ptr<NodeState> state, const char* task) {
  return [state = std::move(state), task](std::exception_ptr e) {
    if (!e) return;
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::string line = std::string(task) + " ended by an exception: " + what;
    if (auto s = state.lock()) {
      s->log(line);
    } else {
      std::fprintf(stderr, "[relay] %s\n", line.c_str());
    }
  };
}

// The err frame for a text that is no readable frame: no ref_mid, the core error's text.
std::string unreadable_frame_reply(const CoreError& error) {
  Frame reply =
      frame_with_payload(new_frame(FrameKind::Err),
                         unreadable_frame_error_json(ErrorCode::E_VERSION, fmt_core_error(error)));
  auto text = serialize_frame(reply);
  return text ? std::move(*text) : std::string();
}

void on_stop(NodeState& state, std::function<void()> f) {
  bool now;
  {
    std::lock_guard lock(state.stop_mutex);
    now = state.stopped.load();
    if (!now) state.on_stop.push_back(f);
  }
  if (now) f();
}

asio::awaitable<void> run_periodic(std::shared_ptr<NodeState> state,
                                   std::chrono::milliseconds period, void (*tick)(NodeState&)) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  on_stop(*state, [weak = std::weak_ptr(timer)] {
    if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  });
  auto next = std::chrono::steady_clock::now();
  while (!state->stopped) {
    tick(*state);
    // Late ticks are not caught up one by one: the next one is due a period after the last.
    next = std::max(next + period, std::chrono::steady_clock::now());
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(use_nothrow);
    if (ec) co_return;
  }
}

// True while the connection's runtime is being torn down (stopped, its pending tasks being
// destroyed): the other connections' queues may be gone already, and nobody is left to hear.
bool runtime_torn_down(const asio::any_io_executor& ex) {
  // io_context and thread_pool both run on Asio's scheduler, which knows whether it stopped.
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<asio::detail::scheduler>(ctx)) return false;
  return asio::use_service<asio::detail::scheduler>(ctx).stopped();
}

// The close sequence of a connection; it runs however the connection task ends.
struct ConnectionCleanup {
  std::shared_ptr<NodeState> state;
  Connection conn;
  std::shared_ptr<WebSocket> ws;
  std::shared_ptr<asio::steady_timer> auth_deadline;

  ~ConnectionCleanup() {
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    auth_deadline->cancel();
    if (runtime_torn_down(ws->get_executor())) {
      state->remove_connection(conn->id);
      return;
    }
    // Offline is announced before the entry goes, so that once the connection is gone from
    // the table its followers have had the last word.
    node_unbind_connection(*state, conn);
    state->remove_connection(conn->id);
    conn->outgoing->close();
  }
};

// The system's text for a failed socket call, in the program's form for such texts.
std::string system_text(const error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A failure is given as the system's own text, so that callers can put it in their words.
Result<std::shared_ptr<tcp::acceptor>, std::string> bind_listener(asio::any_io_executor ex,
                                                                  std::uint16_t port,
                                                                  const std::string& bind_address,
                                                                  int backlog) {
  error_code ec;
  auto address = asio::ip::make_address(bind_address, ec);
  if (ec) return err("invalid bind address " + bind_address + ": " + ec.message());
  tcp::endpoint endpoint(address, port);
  auto listener = std::make_shared<tcp::acceptor>(ex);
  if (listener->open(endpoint.protocol(), ec); ec) return err(system_text(ec));
  if (listener->set_option(tcp::acceptor::reuse_address(true), ec); ec) return err(system_text(ec));
  if (listener->bind(endpoint, ec); ec) return err(system_text(ec));
  if (listener->listen(backlog > 0 ? backlog : asio::socket_base::max_listen_connections, ec); ec)
    return err(system_text(ec));
  return listener;
}

}  // namespace

Result<NodeStart, std::string> start_node(asio::any_io_executor ex, std::uint16_t port,
                                          NodeConfig config, const std::string& bind_address) {
  return start_node(std::vector<asio::any_io_executor>{std::move(ex)}, port, std::move(config),
                    bind_address);
}

namespace {

// use_strands false: every executor is run by one thread, so a connection needs no strand.
Result<NodeStart, std::string> start_node_on(std::vector<asio::any_io_executor> executors,
                                             std::uint16_t port, NodeConfig config,
                                             const std::string& bind_address, bool use_strands) {
  if (executors.empty()) return err(std::string("no executor to run the node on"));
  auto listener = bind_listener(executors.front(), port, bind_address, config.listen_backlog);
  if (!listener) return err(std::move(listener).error());
  error_code ec;
  std::uint16_t bound = (*listener)->local_endpoint(ec).port();
  if (ec) return err(system_text(ec));

  auto state = std::make_shared<NodeState>(
      make_node_identity(), std::make_unique<MemoryAccountStore>(), std::move(config));
  NodeStart started{bound, state->identity.node_fp, state};
  on_stop(*state, [weak = std::weak_ptr(*listener)] {
    if (auto l = weak.lock()) {
      asio::post(l->get_executor(), [l] {
        error_code ignored;
        l->close(ignored);
      });
    }
  });
  auto ex = executors.front();
  asio::co_spawn(ex,
                 node_accept_loop(std::move(*listener), state, std::move(executors), use_strands),
                 log_exception(state, "accept loop"));
  return started;
}

}  // namespace

Result<NodeStart, std::string> start_node(std::vector<asio::any_io_executor> executors,
                                          std::uint16_t port, NodeConfig config,
                                          const std::string& bind_address) {
  return start_node_on(std::move(executors), port, std::move(config), bind_address, true);
}

void stop_node(NodeState& state) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(state.stop_mutex);
    if (state.stopped.exchange(true)) return;
    hooks.swap(state.on_stop);
  }
  for (auto& f : hooks) f();
  for (const Connection& c : state.all_connections()) c->close();
}

Result<std::unique_ptr<NodeRunner>, std::string> NodeRunner::start(
    unsigned threads, std::uint16_t port, NodeConfig config, const std::string& bind_address) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<NodeRunner> runner(new NodeRunner());
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per io_context: nothing inside it needs a lock of its own.
    runner->contexts_.push_back(std::make_unique<asio::io_context>(1));
    runner->guards_.emplace_back(asio::make_work_guard(*runner->contexts_.back()));
    executors.push_back(runner->contexts_.back()->get_executor());
  }
  auto started =
      start_node_on(std::move(executors), port, std::move(config), bind_address, false);
  if (!started) return err(std::move(started).error());
  runner->start_ = std::move(*started);
  for (auto& io : runner->contexts_) {
    runner->threads_.emplace_back([ctx = io.get()] { ctx->run(); });
  }
  return runner;
}

void NodeRunner::stop() {
  if (stopped_) return;
  stopped_ = true;
  auto state = start_.state.lock();
  if (state) stop_node(*state);
  // Closing every connection and the sweeps lets each io_context run out of work; whatever is
  // still running after a short grace is stopped.
  for (auto& g : guards_) g.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    bool all_done = true;
    for (auto& io : contexts_) all_done = all_done && io->stopped();
    if (all_done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& io : contexts_) io->stop();
  for (auto& t : threads_) t.join();
  // Connections of one context must not outlive it inside another's tasks.
  if (state) {
    for (auto& shard : state->connections.all()) {
      std::lock_guard lock(shard.mutex);
      shard.map.clear();
    }
    for (auto& shard : state->devices.all()) {
      std::lock_guard lock(shard.mutex);
      shard.map.clear();
    }
    for (auto& shard : state->followers.all()) {
      std::lock_guard lock(shard.mutex);
      shard.map.clear();
    }
  }
  state.reset();
  contexts_.clear();
}

NodeRunner::~NodeRunner() {
  stop();
}

asio::awaitable<void> node_accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                       std::shared_ptr<NodeState> state,
                                       std::vector<asio::any_io_executor> executors,
                                       bool use_strands) {
  auto ex = co_await asio::this_coro::executor;
  if (state->config.run_sweeps) {
    asio::co_spawn(ex, node_expiry_sweep(state), log_exception(state, "expiry sweep"));
    asio::co_spawn(ex, node_ack_timeout_sweep(state), log_exception(state, "ack sweep"));
  }
  asio::steady_timer pause(ex);
  std::size_t next = 0;
  while (listener->is_open() && !state->stopped) {
    asio::any_io_executor target = executors[next++ % executors.size()];
    if (use_strands) target = asio::make_strand(target);
    auto [ec, socket] = co_await listener->async_accept(target, use_nothrow);
    if (!ec) {
      asio::co_spawn(target, node_connection_task(std::move(socket), state),
                     log_exception(state, "connection"));
      continue;
    }
    if (ec == asio::error::operation_aborted || state->stopped) co_return;
    state->log("accept failed: " + ec.message());
    pause.expires_after(state->config.accept_retry_delay);
    auto [wait_ec] = co_await pause.async_wait(use_nothrow);
    if (wait_ec) co_return;
  }
}

asio::awaitable<void> node_connection_task(tcp::socket stream, std::shared_ptr<NodeState> state) {
  // Frames are small and answered at once: waiting to fill a segment only adds latency.
  error_code nodelay_ec;
  stream.set_option(tcp::no_delay(true), nodelay_ec);
  auto ws = std::make_shared<WebSocket>(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = state->config.handshake_timeout;
  timeouts.idle_timeout = state->config.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws->set_option(timeouts);
  ws->read_message_max(FRAME_TEXT_MAX_BYTES);
  ws->text(true);

  if (auto [ec] = co_await ws->async_accept(use_nothrow); ec) co_return;

  auto ex = ws->get_executor();
  auto queue = std::make_shared<OutgoingQueue>(ex, state->config.outgoing_max_bytes);
  // Closing the socket ends both tasks; it runs on the connection's own executor.
  auto closer = [weak = std::weak_ptr<WebSocket>(ws), ex] {
    asio::post(ex, [weak] {
      if (auto ws = weak.lock()) beast::get_lowest_layer(*ws).close();
    });
  };
  // A peer that lets its replies overflow the queue is cut off.
  queue->set_on_overflow(closer);
  auto conn =
      std::make_shared<ConnectionEntry>(state->next_seq.fetch_add(1), queue, std::move(closer));
  auto auth_deadline = std::make_shared<asio::steady_timer>(ex);
  state->add_connection(conn);
  ConnectionCleanup cleanup{state, conn, ws, auth_deadline};
  if (state->stopped) co_return;  // stop_node may have run before the entry was there

  asio::co_spawn(ex, node_connection_writer(queue, ws, state->config.write_timeout),
                 log_exception(state, "connection writer"));
  // Our client authenticates at once; a connection that never does is not kept.
  auth_deadline->expires_after(state->config.auth_timeout);
  auth_deadline->async_wait([weak = std::weak_ptr<ConnectionEntry>(conn)](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && !c->device()) c->close();
  });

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
      if (state->config.before_frame) state->config.before_frame(*frame);
      node_handle_frames(*state, conn->id, std::move(*frame), text);
    } else {
      queue->push(unreadable_frame_reply(frame.error()));
    }
  }
}

asio::awaitable<void> node_connection_writer(OutgoingSender queue, std::shared_ptr<WebSocket> ws,
                                             std::chrono::milliseconds write_timeout) {
  // The idle timeout hears only what the peer sends: one that sends and never reads is found
  // by a write that does not finish. The count tells a deadline that fired as its write ended
  // from one that caught it.
  asio::steady_timer deadline(ws->get_executor());
  auto writes = std::make_shared<std::uint64_t>(0);
  for (;;) {
    std::optional<std::string> text = co_await queue->next();
    if (!text) break;
    const std::uint64_t this_write = ++*writes;
    deadline.expires_after(write_timeout);
    deadline.async_wait([weak = std::weak_ptr<WebSocket>(ws), writes, this_write](error_code ec) {
      if (ec || *writes != this_write) return;
      if (auto w = weak.lock()) {
        error_code ignored;
        beast::get_lowest_layer(*w).socket().close(ignored);
      }
    });
    auto [ec, n] = co_await ws->async_write(asio::buffer(*text), use_nothrow);
    ++*writes;
    deadline.cancel();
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
  if (Connection c = state.find_connection(conn_id)) (void)c->outgoing->push(std::move(*text));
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
