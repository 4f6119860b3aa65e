#include "app/node/relay_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <variant>

#include "app/node/node_greeting.hpp"
#include "app/node/node_stream.hpp"
#include "app/node/node_url.hpp"
#include "app/node/outgoing_queue.hpp"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
constexpr auto as_result = asio::as_tuple(use_awaitable);

namespace {

using Strand = NodeStrand;
// Wakes the writer; one pending ring is enough, so producers never wait on it.
using Doorbell = asio::experimental::concurrent_channel<void(error_code)>;

}  // namespace

namespace relay_detail {

// Everything one connection's tasks share. The fields under "strand only" are touched only
// on the strand, where the reader and the writer run.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Strand s) : strand(std::move(s)), doorbell(strand, 1) {}

  Strand strand;
  std::shared_ptr<NodeStream> stream;
  std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  FrameCallback on_frame;
  CloseCallback on_close;

  Result<void, std::string> enqueue(std::string text) {
    const auto pushed = queue.push(std::move(text));
    if (pushed == OutgoingQueue::Push::closed) return err(std::string(kConnectionClosed));
    if (pushed == OutgoingQueue::Push::overflow) {
      // The node does not take what it is sent: this connection is of no further use.
      close_queue();
      close();
      return err(std::string(kConnectionClosed));
    }
    ring();
    return {};
  }

  OutgoingQueue queue{SEND_QUEUE_MAX_BYTES};

  // Every RelayClient copy is gone: the writer sends what is queued, then ends.
  void senders_released() {
    queue.senders_gone();
    ring();
    // A connection nobody delivered frames for is of no use to anyone.
    asio::post(strand, [self = shared_from_this()] {
      if (self->delivery_ == Delivery::Holding) self->close_now();
    });
  }

  void deliver_frames() {
    asio::post(strand, [self = shared_from_this()] {
      if (self->delivery_ != Delivery::Holding) return;
      self->delivery_ = Delivery::Delivering;
      std::deque<Frame> held;
      held.swap(self->held_);
      for (auto& f : held) self->on_frame(std::move(f));
      if (self->reader_ended_) self->call_on_close();
    });
  }

  void close() {
    asio::post(strand, [self = shared_from_this()] { self->close_now(); });
  }

  // Strand only.
  void close_now() {
    bool was_holding = delivery_ == Delivery::Holding;
    delivery_ = Delivery::Discarding;
    held_.clear();
    stream->close();
    if (was_holding && reader_ended_) call_on_close();
  }

  // Strand only: a parsed frame that no request took.
  void offer(Frame frame) {
    switch (delivery_) {
      case Delivery::Holding: held_.push_back(std::move(frame)); break;
      case Delivery::Delivering: on_frame(std::move(frame)); break;
      case Delivery::Discarding: break;
    }
  }

  // Strand only: the reader has ended. Nothing can be written from here on, so that whoever
  // sees on_close also sees sends fail; on_close comes before the waiting requests end, so
  // that whoever sees a request end with the connection knows the close has been handled.
  void reader_end() {
    reader_ended_ = true;
    close_queue();
    if (delivery_ != Delivery::Holding) call_on_close();
    pending->close();
  }

  void close_queue() {
    queue.close();
    ring();
  }

  Doorbell doorbell;

  // Wakes the writer. Not once the runtime has stopped: its io_context may be destroying the
  // writer's wait, and then the channel must not be touched (the last client copy can go with
  // a task that the io_context destroys); nothing would run the writer any more anyway.
  void ring() {
    const auto inner = strand.get_inner_executor();
    const auto* io = inner.target<asio::io_context::executor_type>();
    if (io && io->context().stopped()) return;
    doorbell.try_send(error_code{});
  }

 private:
  enum class Delivery { Holding, Delivering, Discarding };

  void call_on_close() {
    if (close_called_) return;
    close_called_ = true;
    if (on_close) on_close();
  }

  // Strand only.
  Delivery delivery_ = Delivery::Holding;
  std::deque<Frame> held_;
  bool reader_ended_ = false;
  bool close_called_ = false;
};

// One sending end of the queue; shared by all copies of one RelayClient.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  ~Sender() { conn->senders_released(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  std::shared_ptr<Connection> conn;
};

}  // namespace relay_detail

using relay_detail::Connection;
using relay_detail::Sender;

class RelayClientAccess {
 public:
  static RelayClient make(std::shared_ptr<Connection> conn, std::uint64_t token) {
    RelayClient c;
    c.pending_replies_ = conn->pending;
    c.outgoing_ = std::make_shared<Sender>(std::move(conn));
    c.token_ = token;
    return c;
  }
  static Connection& conn(const RelayClient& c) { return *c.outgoing_->conn; }
  static bool connected(const RelayClient& c) { return c.outgoing_ != nullptr; }
};

std::uint64_t new_connection_token() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::chrono::milliseconds RelayClient::request_timeout() const {
  return outgoing_ ? outgoing_->conn->request_timeout : REQUEST_TIMEOUT;
}
void RelayClient::deliver_frames() const {
  if (outgoing_) outgoing_->conn->deliver_frames();
}
void RelayClient::close() const {
  if (outgoing_) outgoing_->conn->close();
}

namespace {

template <class Ws>
awaitable<void> relay_writer_task(std::shared_ptr<Connection> conn, Ws& ws) {
  ws.text(true);
  for (;;) {
    bool wait = false;
    std::optional<std::string> text = conn->queue.next(wait);
    if (!text) {
      if (!wait) break;
      co_await conn->doorbell.async_receive(as_result);
      continue;
    }
    auto [ec, n] = co_await ws.async_write(asio::buffer(*text), as_result);
    if (ec) break;
  }
  conn->close_queue();
}

template <class Ws>
awaitable<void> relay_reader_task(std::shared_ptr<Connection> conn, Ws& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, as_result);
    if (ec) break;
    if (!ws.got_text()) continue;
    auto data = buffer.cdata();
    auto frame = parse_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!frame) continue;
    std::optional<Frame> unasked = conn->pending->match_reply(std::move(*frame));
    if (unasked) conn->offer(std::move(*unasked));
  }
  conn->reader_end();
}

}  // namespace

awaitable<Result<RelayClient, std::string>> relay_connect(asio::any_io_executor ex, std::string url,
                                                          std::optional<std::string> expected_fp,
                                                          FrameCallback on_frame,
                                                          CloseCallback on_close,
                                                          RelayConnectOptions options) {
  auto parsed = parse_node_url(url);
  if (!parsed) co_return err(kCannotConnect + parsed.error());

  Strand strand = asio::make_strand(ex);
  auto opened = co_await open_node_stream(strand, std::move(*parsed), options.open_timeout);
  if (!opened) co_return err(std::move(opened).error());

  auto conn = std::make_shared<Connection>(strand);
  conn->stream = std::move(*opened);
  conn->request_timeout = options.request_timeout;
  conn->queue.set_limit(options.send_queue_max_bytes);
  conn->on_frame = std::move(on_frame);
  conn->on_close = std::move(on_close);
  std::visit(
      [&](auto& ws) {
        // The node answers pings, so a connection that hears nothing, not even a pong, is dead.
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = options.open_timeout;
        limits.idle_timeout = options.idle_timeout;
        limits.keep_alive_pings = true;
        ws->set_option(limits);
        asio::co_spawn(strand, relay_writer_task(conn, *ws), asio::detached);
        asio::co_spawn(strand, relay_reader_task(conn, *ws), asio::detached);
      },
      conn->stream->ws);

  RelayClient client = RelayClientAccess::make(conn, options.token);
  auto fp = co_await greet_node(client, std::move(expected_fp));
  if (!fp) {
    client.close();
    co_return err(std::move(fp).error());
  }
  client.node_fp = std::move(*fp);
  co_return client;
}

Result<void, std::string> send_frame(const RelayClient& client, const Frame& frame) {
  auto text = serialize_frame(frame);
  if (!text) return err(fmt_core_error(text.error()));
  if (!RelayClientAccess::connected(client)) return err(std::string(kConnectionClosed));
  return RelayClientAccess::conn(client).enqueue(std::move(*text));
}

}  // namespace qv
