/*
 * Finds the IPv4 address this machine sends from towards the probe. Each socket step runs only if
 * the one before left no error, and a host name as probe gives the loopback address before a
 * socket is opened.
 */
#include "app/commands/local_address.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace qv {

std::string local_network_address(const std::string& probe) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(probe, ec);
  if (ec) return "127.0.0.1";
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (!ec) socket.connect({address, 80}, ec);
  if (ec) return "127.0.0.1";
  auto local = socket.local_endpoint(ec);
  if (ec) return "127.0.0.1";
  return local.address().to_string();
}

}  // namespace qv
