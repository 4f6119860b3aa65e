#include "app/node/node_link.hpp"

#include <mutex>

#include "app/node/relay_client.hpp"
#include "app/state/app.hpp"

namespace qv {

namespace {

class RelayLink : public NodeLink {
 public:
  explicit RelayLink(RelayClient client) : client_(std::move(client)) {}
  Result<void, std::string> send_frame(const Frame& frame) override {
    return qv::send_frame(client_, frame);
  }
  boost::asio::awaitable<Result<Frame, std::string>> request(
      Frame frame, std::vector<FrameKind> expected_kinds) override {
    return relay_request(client_, std::move(frame), std::move(expected_kinds));
  }

 private:
  RelayClient client_;
};

}  // namespace

NodeLinkPtr link_of(const RelayClient& client) { return std::make_shared<RelayLink>(client); }

NodeLinkPtr relay_slot_link(App& app) {
  std::lock_guard lock(app.relay.mutex);
  if (!app.relay.value || !*app.relay.value) return nullptr;
  return std::make_shared<RelayLink>(**app.relay.value);
}

}  // namespace qv
