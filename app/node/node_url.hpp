// The parts of a node address ("ws://host[:port][/path]" or "wss://..."), as the WebSocket
// client needs them.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

struct NodeUrl {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // decimal; the scheme's standard port when the address has none
  std::string host_header;  // the Host header's value: host, with ":port" when one was given
  std::string target;       // path and query, "/" at least
};

// Refuses schemes other than ws and wss, an empty host, a port that is no number in 1..65535,
// user information and fragments; the error is the client's own English text.
Result<NodeUrl, std::string> parse_node_url(std::string_view url);

}  // namespace qv
