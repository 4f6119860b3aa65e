/*
 * Runs the relay node inside the program and serves the settings page around it. start_home_node
 * records the running node's fingerprint and port in the home_node slot, and join_code later
 * builds its link and QR code from that record, so a start must come first. store_enable does not
 * use that slot: it talks to whichever node the `relay` slot is connected to.
 */
#include "app/commands/home_node.hpp"

#include <mutex>

#include "app/commands/local_address.hpp"
#include "app/commands/qr_svg.hpp"
#include "app/node/relay_client.hpp"
#include "app/platform/browser.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/server.hpp"

namespace qv {

namespace asio = boost::asio;

namespace {

// Connections waiting to be accepted that the system holds for the home node.
constexpr int kHomeNodeBacklog = 128;

json::Value home_node_answer(const HomeNode& node, bool already) {
  return json::Value::object({{"already", already}, {"fp", node.node_fp}, {"port", node.port}});
}

// Starting is short and never waits on the network, but its check and its record take the
// slot's lock apart; this keeps two overlapping starts from both passing the check.
std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

asio::awaitable<Answer> start_home_node(Context& ctx, std::uint16_t port) {
  // Held to the end of the coroutine, so no co_await may be added below: a suspended coroutine
  // could resume on another thread, and a std::mutex must be unlocked by the thread that locked
  // it.
  std::lock_guard starting(start_mutex());
  {
    std::lock_guard lock(ctx.app.home_node.mutex);
    // A running node is answered as it is, with its own port, whatever port this call asked for.
    if (ctx.app.home_node.value) co_return home_node_answer(*ctx.app.home_node.value, true);
  }
  relay::NodeConfig config;
  config.listen_backlog = kHomeNodeBacklog;
  auto started = relay::start_node(ctx.io().get_executor(), port, std::move(config));
  if (!started) co_return err("端口绑定失败：" + started.error());
  HomeNode node{started->node_fp, started->port};
  {
    std::lock_guard lock(ctx.app.home_node.mutex);
    ctx.app.home_node.value = node;
  }
  co_return home_node_answer(node, false);
}

asio::awaitable<Answer> store_enable(Context& ctx, bool enabled) {
  std::optional<RelayClient> client;
  Frame request = frame_with_payload(new_frame(FrameKind::StoreSet), store_set_payload(enabled));
  {
    std::lock_guard lock(ctx.app.relay.mutex);
    // The client is copied out under the lock so that the mutex is free again before the co_await
    // below.
    if (ctx.app.relay.value && *ctx.app.relay.value) client = **ctx.app.relay.value;
  }
  if (!client) co_return err(std::string("节点未连接"));
  auto reply = co_await request_ack(std::move(*client), std::move(request));
  if (!reply) co_return err(std::move(reply).error());
  // A reply that arrives but is not an Ack counts as the node's refusal, apart from a request that
  // failed.
  if (reply->kind != FrameKind::Ack) co_return err(std::string("节点拒绝设置暂存开关"));
  co_return json::Value::object({{"enabled", enabled}});
}

Answer join_code(Context& ctx) {
  std::optional<HomeNode> node;
  {
    std::lock_guard lock(ctx.app.home_node.mutex);
    // A copy, so that the slot is not locked while the address is looked up and the QR code drawn.
    node = ctx.app.home_node.value;
  }
  if (!node) return err(std::string("家庭节点未启动，请先启动"));
  const std::string address = local_network_address(ctx.settings.route_probe_address);
  const std::string node_url = "ws://" + address + ":" + std::to_string(node->port);
  const std::string code = "quorvel://join?node=" + node_url + "&fp=" + node->node_fp;
  auto svg = qr_svg(code);
  if (!svg) return err(std::move(svg).error());
  return json::Value::object(
      {{"code", code}, {"fp", node->node_fp}, {"node_url", node_url}, {"svg", std::move(svg).value()}});
}

Answer open_download_page(Context& ctx, const std::string& url) {
  // Must come before browser_command: the url is the caller's and is checked against the
  // configured page first.
  if (auto allowed = check_download_url(url, ctx.settings.download_page_url); !allowed)
    return err(std::move(allowed).error());
  const ProcessStarter& start = ctx.settings.start_process;
  // A process starter in the settings takes the place of spawn_detached.
  auto started = start ? start(browser_command(url)) : spawn_detached(browser_command(url));
  if (!started) return err("打开浏览器失败：" + started.error());
  return json::Value(nullptr);
}

}  // namespace qv
