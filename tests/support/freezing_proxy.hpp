// A TCP proxy on 127.0.0.1 in front of a local port, run by a thread of its own. It passes bytes
// both ways until frozen; from then on it takes in and drops whatever either side sends and
// closes nothing: a network path, or a proxy, that went silent.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class FreezingProxy {
 public:
  explicit FreezingProxy(std::uint16_t target)
      : target_(target), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FreezingProxy() {
    io_.stop();
    thread_.join();
  }
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  void freeze() { frozen_ = true; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, accepted] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      auto client = std::make_shared<Socket>(std::move(accepted));
      auto server = std::make_shared<Socket>(io_);
      auto [cec] = co_await server->async_connect(
          {boost::asio::ip::make_address("127.0.0.1"), target_}, nothrow);
      if (cec) continue;
      // Kept open until the proxy goes, whatever the sides do.
      sockets_.push_back(client);
      sockets_.push_back(server);
      boost::asio::co_spawn(io_, pump(client, server), boost::asio::detached);
      boost::asio::co_spawn(io_, pump(server, client), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buffer), nothrow);
      if (frozen_) {
        if (ec) co_return;
        continue;
      }
      if (ec) {
        // A close passes on while the path works.
        boost::system::error_code ignored;
        to->shutdown(Socket::shutdown_send, ignored);
        co_return;
      }
      auto [wec, written] =
          co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n), nothrow);
      if (wec) co_return;
    }
  }

  std::uint16_t target_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> frozen_{false};
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::thread thread_;
};

}  // namespace qv::testing
