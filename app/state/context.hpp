// What every command and handler is given: the application state, the event sink, the
// asynchronous runtime and the message flow's parts that live as long as the back end: the
// store's saver, who is online, the prekey top-up, strangers, and the way to the node.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/platform/browser.hpp"
#include "app/runtime/events.hpp"
#include "app/runtime/lane.hpp"
#include "app/state/app.hpp"
#include "app/state/link_source.hpp"
#include "app/state/presence.hpp"
#include "app/state/store_change.hpp"
#include "app/state/store_saver.hpp"
#include "app/state/strangers.hpp"
#include "app/state/top_up.hpp"
#include "app/state/transfer_limits.hpp"

namespace qv {

// Back-end settings with their defaults; tests override the addresses.
struct Settings {
  // A public IPv4 address: a UDP socket is connected to it on port 80 only to learn which
  // local address the system routes by (for the join code). No packet is ever sent to it.
  std::string route_probe_address = "1.1.1.1";
  // The program's download page; open_download_page opens only addresses that begin with it.
  std::string download_page_url = "https://velmora.chat/download";
  // Starts the browser for the download page; empty means posix_spawnp. Tests record the
  // argument list instead.
  ProcessStarter start_process;
  // Adds 127.0.0.1 as an ICE host candidate, so that two back ends on one machine without a
  // network can reach each other (tests turn it on).
  bool ice_loopback = false;
  // Time limits and pacing of direct file transfers, sending and receiving.
  rtc::TransferLimits file_transfer;
  // A node connection that carries nothing, not even the answer to a ping, this long has ended.
  std::chrono::milliseconds node_idle_timeout{60000};
  // Threads that run the io_context (tasks, node connection, home node).
  unsigned io_threads = 4;
  // Threads of the pool for blocking work (whole-file reads, password derivation).
  unsigned blocking_threads = 2;
};

class Context {
 public:
  // An empty data_dir means app_data_dir(). Starts no thread: the runtime starts with start().
  Context(EventSink& events, std::filesystem::path data_dir, Settings settings = {});
  // Saves what is pending, ends the node connection, stops the runtime and joins its threads,
  // then releases App (saves the store).
  ~Context();
  // Starts the runtime: the io threads, the pool for blocking work, the lane of the direct
  // commands and the store's saver. Once, before the first command; io(), blocking(),
  // direct_lane() and saver() may not be used before it.
  void start();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  App app;
  EventSink& events;
  Settings settings;

  boost::asio::io_context& io();         // run by settings.io_threads threads
  boost::asio::thread_pool& blocking();  // whole-file reads, password derivation
  const std::filesystem::path& data_dir() const;
  // Runs the direct commands, one after another in call order.
  Lane& direct_lane();
  // The store's coalesced saves.
  StoreSaver& saver();
  // A change of the open store's rows, under the `db` lock; marked for the saver when it ends.
  StoreChange change_store() { return StoreChange(app, saver()); }
  Presence& presence() { return presence_; }
  TopUp& top_up() { return top_up_; }
  Strangers& strangers() { return strangers_; }
  // The current node connection; null when there is none.
  NodeLinkPtr link() const { return link_source_.link(); }
  LinkSource& link_source() { return link_source_; }

 private:
  struct Runtime;
  std::filesystem::path data_dir_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<StoreSaver> saver_;
  Presence presence_;
  TopUp top_up_;
  Strangers strangers_;
  LinkSource link_source_;
};

}  // namespace qv
