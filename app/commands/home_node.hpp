// The settings page's home node commands: the relay node inside the program, the offline
// storage switch on the connected node, the join code with its QR code, and the download page.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"

namespace qv {

// {"already", "fp", "port"}. Starts the node on all IPv4 interfaces on the back end's runtime;
// calls that overlap never start a second node.
boost::asio::awaitable<Answer> start_home_node(Context& ctx, std::uint16_t port);
// {"enabled"}: asks the connected node to keep (or stop keeping) frames while offline.
boost::asio::awaitable<Answer> store_enable(Context& ctx, bool enabled);
// {"code", "fp", "node_url", "svg"} for the running home node.
Answer join_code(Context& ctx);
// null once the browser has been started with the download page.
Answer open_download_page(Context& ctx, const std::string& url);

}  // namespace qv
