#include "app/node/node_url.hpp"

#include <charconv>

namespace qv {

namespace {

bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  return ec == std::errc() && end == p.data() + p.size() && value >= 1 && value <= 65535;
}

bool has_control_or_space(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Result<NodeUrl, std::string> parse_node_url(std::string_view url) {
  NodeUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return err(std::string("URL scheme is not ws or wss"));
  }
  if (has_control_or_space(url)) return err(std::string("URL holds white space or a control character"));
  if (rest.find('#') != std::string_view::npos) return err(std::string("URL has a fragment"));

  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return err(std::string("URL has user information"));

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return err(std::string("URL has an unclosed IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return err(std::string("URL has text after the IPv6 address"));
      port = after.substr(1);
      has_port = true;
    }
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return err(std::string("URL has an empty host"));
  if (has_port && !valid_port(port)) return err(std::string("URL has an invalid port"));

  out.host = std::string(host);
  out.port = has_port ? std::string(port) : std::string(out.tls ? "443" : "80");
  out.host_header = std::string(authority);
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target[0] == '?') out.target.insert(0, "/");
  return out;
}

}  // namespace qv
