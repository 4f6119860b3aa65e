/*
 * Sends a hello, waits for the reply and returns the fingerprint it carries once that matches the
 * expected one.
 */
#include "app/node/node_greeting.hpp"

#include <utility>
#include <vector>

namespace qv {

boost::asio::awaitable<Result<std::string, std::string>> greet_node(
    RelayClient client, std::optional<std::string> expected_fp) {
  std::vector<FrameKind> hello_kinds{FrameKind::Hello};
  auto reply = co_await relay_request(std::move(client), new_frame(FrameKind::Hello),
                                      std::move(hello_kinds));
  if (!reply) co_return err(std::move(reply).error());
  std::optional<std::string> fp;
  if (reply->payload) fp = reply->payload->get_string("node_fp");
  // A reply without a payload and one without node_fp both end here.
  if (!fp) co_return err(std::string("节点 hello 响应无效"));
  // An absent or empty expectation skips the comparison.
  if (expected_fp && !expected_fp->empty() && *expected_fp != *fp)
    co_return err(std::string("节点指纹不匹配：拒绝连接（请核对家庭节点）"));
  co_return std::move(*fp);
}

}  // namespace qv
