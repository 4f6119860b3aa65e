#include "app/node/node_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using boost::system::error_code;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

void NodeStream::close() {
  std::visit(
      [](auto& s) {
        if (s) beast::get_lowest_layer(*s).close();
      },
      ws);
}

namespace {

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Drops the library's User-Agent: the opening handshake carries the standard headers only.
void plain_handshake_headers(websocket::request_type& req) {
  req.erase(beast::http::field::user_agent);
}

struct OpenLimit {
  bool fired = false;
};

// TCP, TLS when the stream has it, and the WebSocket handshake. A step that finishes after
// the limit fired counts as timed out.
template <class Ws>
awaitable<error_code> open_stream(Ws& ws, asio::ip::tcp::resolver::results_type endpoints,
                                  const NodeUrl& url, std::shared_ptr<OpenLimit> limit) {
  auto step = [&](error_code ec) -> error_code {
    if (ec) return ec;
    if (limit->fired) return asio::error::timed_out;
    return {};
  };
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, as_result);
  if (auto ec = step(cec)) co_return ec;
  // Requests and their replies are small messages; none should wait for an earlier one's ACK.
  error_code nodelay_ec;
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_result);
    if (auto ec = step(hec)) co_return ec;
  }
  ws.set_option(websocket::stream_base::decorator(plain_handshake_headers));
  auto [wec] = co_await ws.async_handshake(url.host_header, url.target, as_result);
  co_return step(wec);
}

// What opening gave: the stream, or why there is none.
struct Opened {
  std::shared_ptr<NodeStream> stream;
  std::string error;
};

// Runs on the strand, where the timer, the resolver and the stream's operations meet.
awaitable<Opened> open_on_strand(NodeStrand strand, NodeUrl url, std::chrono::milliseconds limit) {
  auto stream = std::make_shared<NodeStream>();
  if (url.tls) {
    stream->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    stream->tls->set_default_verify_paths(ec);
    stream->tls->set_verify_mode(ssl::verify_peer);
    auto ws = std::make_unique<TlsWs>(strand, *stream->tls);
    // The server name for hosts that are names; the certificate must match the host either way.
    error_code parse_ec;
    asio::ip::make_address(url.host, parse_ec);
    if (parse_ec) SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url.host.c_str());
    ws->next_layer().set_verify_callback(ssl::host_name_verification(url.host), ec);
    stream->ws = std::move(ws);
  } else {
    stream->ws = std::make_unique<PlainWs>(strand);
  }

  auto state = std::make_shared<OpenLimit>();
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand);
  asio::steady_timer timer(strand, limit);
  timer.async_wait([state, resolver, stream](error_code ec) {
    if (ec) return;
    state->fired = true;
    resolver->cancel();
    stream->close();
  });

  auto fail = [&](const error_code& ec) {
    timer.cancel();
    std::string why = state->fired ? "timed out after " + limit_text(limit) : ec.message();
    return Opened{nullptr, kCannotConnect + why};
  };

  // An address given as numbers needs no resolver (which would hand over to a thread of its own).
  asio::ip::tcp::resolver::results_type endpoints;
  error_code numeric_ec;
  const auto address = asio::ip::make_address(url.host, numeric_ec);
  if (!numeric_ec) {
    endpoints = asio::ip::tcp::resolver::results_type::create(
        asio::ip::tcp::endpoint(address, static_cast<unsigned short>(std::stoi(url.port))),
        url.host, url.port);
  } else {
    auto [rec, resolved] = co_await resolver->async_resolve(url.host, url.port, as_result);
    if (rec || state->fired) co_return fail(rec);
    endpoints = std::move(resolved);
  }

  error_code ec = co_await std::visit(
      [&](auto& ws) { return open_stream(*ws, endpoints, url, state); }, stream->ws);
  if (ec) co_return fail(ec);
  timer.cancel();
  co_return Opened{stream, {}};
}

}  // namespace

awaitable<Result<std::shared_ptr<NodeStream>, std::string>> open_node_stream(
    NodeStrand strand, NodeUrl url, std::chrono::milliseconds limit) {
  Opened opened = co_await asio::co_spawn(
      strand, open_on_strand(strand, std::move(url), limit), asio::use_awaitable);
  if (!opened.stream) co_return err(std::move(opened.error));
  co_return std::move(opened.stream);
}

}  // namespace qv
