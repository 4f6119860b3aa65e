// One file transfer between a sending and a receiving session in this process, the signals
// passed straight from one to the other (no node in between).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/transfer/file_io.hpp"
#include "app/transfer/receive_session.hpp"
#include "app/transfer/send_session.hpp"

namespace qv::testing {

struct TransferRun {
  rtc::RtcResult<void> sent = err(std::string("not run"));
  json::Value event;                 // the receiving side's one payload
  std::uint64_t progress_calls = 0;
  std::uint64_t progress_bytes = 0;
  double offer_to_first_chunk_s = 0;  // offer made until the first chunk was handed over
  double first_chunk_to_saved_s = 0;  // first chunk until the receiver reported the saved file
};

inline TransferRun run_transfer(boost::asio::io_context& ioc, rtc::PeerFactory factory,
                                const std::filesystem::path& source,
                                const std::filesystem::path& downloads, const std::string& mid,
                                const std::string& name, rtc::SendLimits send_limits = {},
                                rtc::ReceiveLimits receive_limits = {}) {
  namespace asio = boost::asio;
  using rtc::SignalPayload;
  using Clock = std::chrono::steady_clock;
  TransferRun run;
  auto file = rtc::FileSource::open(source);
  if (!file) {
    run.sent = err(file.error());
    return run;
  }
  auto ex = ioc.get_executor();
  auto [offer_tx, offer_rx] = rtc::make_mailbox<SignalPayload>(ex);
  auto [answer_tx, answer_rx] = rtc::make_mailbox<SignalPayload>(ex);
  std::promise<void> received, forwarded;
  Clock::time_point offer_at{}, first_chunk_at{}, saved_at{};

  // The receiving end: every offer starts a receiving session whose answers go back.
  asio::co_spawn(
      ex,
      [&, offer_rx = std::move(offer_rx), answer_tx = std::move(answer_tx)]() mutable -> asio::awaitable<void> {
        auto [got, offer] = co_await offer_rx.receive();
        if (got == rtc::Received::Value) {
          offer_at = Clock::now();
          auto [back_tx, back_rx] = rtc::make_mailbox<SignalPayload>(ex);
          asio::co_spawn(ex,
                         rtc::run_file_receive_session(factory, "PEER-TEST", std::move(*offer), downloads,
                                                       std::move(back_tx),
                                                       [&](json::Value p) {
                                                         saved_at = Clock::now();
                                                         run.event = std::move(p);
                                                         received.set_value();
                                                       },
                                                       receive_limits),
                         asio::detached);
          for (;;) {
            auto [more, answer] = co_await back_rx.receive();
            if (more != rtc::Received::Value) break;
            answer_tx.push(std::move(*answer));
          }
        } else {
          received.set_value();
        }
        answer_tx.reset();
        forwarded.set_value();
      },
      asio::detached);

  auto sent = asio::co_spawn(
      ex,
      rtc::run_file_send_session(factory, mid, name, std::move(*file), std::move(offer_tx),
                                 std::move(answer_rx),
                                 [&](std::uint64_t n) {
                                   if (run.progress_calls++ == 0) first_chunk_at = Clock::now();
                                   run.progress_bytes += n;
                                 },
                                 send_limits),
      asio::use_future);
  run.sent = sent.get();
  received.get_future().wait();
  forwarded.get_future().wait();
  if (run.progress_calls > 0) {
    run.offer_to_first_chunk_s = std::chrono::duration<double>(first_chunk_at - offer_at).count();
    run.first_chunk_to_saved_s = std::chrono::duration<double>(saved_at - first_chunk_at).count();
  }
  return run;
}

}  // namespace qv::testing
