#include "relay/recipient.hpp"

#include <mutex>
#include <shared_mutex>

namespace qv::relay {
namespace {

constexpr std::string_view kAccountPrefix = "acct:";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

Recipient recipient_of(std::string_view to) {
  if (!to.starts_with(kAccountPrefix)) return Recipient{false, std::string(to), std::string(to)};
  std::string_view rest = to.substr(kAccountPrefix.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  std::string id(rest);
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string key = std::string(kAccountPrefix) + id;
  return Recipient{true, std::move(id), std::move(key)};
}

std::optional<std::string> connection_device_id(NodeState& state, std::uint64_t conn_id) {
  Connection c = state.find_connection(conn_id);
  return c ? c->device() : std::nullopt;
}

std::optional<std::string> connection_account_id(NodeState& state, std::uint64_t conn_id) {
  Connection c = state.find_connection(conn_id);
  return c ? c->account() : std::nullopt;
}

std::optional<std::string> account_of_device_id(NodeState& state, const std::string& device_id) {
  std::shared_lock lock(state.accounts_mutex);
  auto found = state.accounts->account_of_device(device_id);
  if (!found) return std::nullopt;
  return std::move(found->first);
}

}  // namespace qv::relay
