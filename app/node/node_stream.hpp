// The WebSocket stream to a node, plain or over TLS, opened within a time limit: resolution,
// TCP, TLS with the host's certificate checked, and the WebSocket handshake.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/node/node_url.hpp"
#include "core/result.hpp"

namespace qv {

using NodeStrand = boost::asio::strand<boost::asio::any_io_executor>;
using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct NodeStream {
  std::shared_ptr<boost::asio::ssl::context> tls;  // outlives the stream that uses it
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;

  // Closes the socket under it; the reader and the writer then end. On the strand.
  void close();
};

// "无法连接节点：" and why (the step's error, or "timed out after …") on failure. The stream's
// operations run on `strand`, from the opening on.
boost::asio::awaitable<Result<std::shared_ptr<NodeStream>, std::string>> open_node_stream(
    NodeStrand strand, NodeUrl url, std::chrono::milliseconds limit);

inline const std::string kCannotConnect = "无法连接节点：";

}  // namespace qv
