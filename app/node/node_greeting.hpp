// The greeting that opens every node connection: our hello, and the node's fingerprint in its
// reply checked against the one we expect.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "app/node/relay_client.hpp"
#include "core/result.hpp"

namespace qv {

// The fingerprint the node announced. Errors: "节点 hello 响应无效",
// "节点指纹不匹配：拒绝连接（请核对家庭节点）", and those of relay_request. The caller closes a
// connection that fails here.
boost::asio::awaitable<Result<std::string, std::string>> greet_node(
    RelayClient client, std::optional<std::string> expected_fp);

}  // namespace qv
