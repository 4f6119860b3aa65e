/*
 * Puts a relay client behind the NodeLink interface by forwarding both calls to free functions.
 */
#include "app/node/node_link.hpp"

#include <utility>

#include "app/node/relay_client.hpp"

namespace qv {

namespace {

class RelayLink : public NodeLink {
 public:
  explicit RelayLink(RelayClient client) : client_(std::move(client)) {}
  Result<void, std::string> send_frame(const Frame& frame) override {
    // Unqualified, the name would find this member instead of the free function.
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

// The link holds its own copy of the client object.
NodeLinkPtr link_of(const RelayClient& client) { return std::make_shared<RelayLink>(client); }

}  // namespace qv
