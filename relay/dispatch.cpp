/*
 * Hands each received frame to the handler of its kind, on the caller's thread and without looking
 * at the payload.
 */
#include "relay/handlers.hpp"
#include "relay/server.hpp"

namespace qv::relay {

void node_handle_frames(NodeState& state, std::uint64_t conn_id, Frame frame,
                        std::string_view text) {
  // There is no default case, so a compiler that checks enum switches can point out a newly added
  // kind here.
  switch (frame.kind) {
    case FrameKind::Hello:
      return node_handle_hello(state, conn_id, frame);
    case FrameKind::Auth:
      return node_handle_auth(state, conn_id, frame);
    case FrameKind::Register:
      return node_handle_register(state, conn_id, frame);
    case FrameKind::KeypkgGet:
      return node_handle_keypkg_get(state, conn_id, frame);
    case FrameKind::KeypkgPut:
      return node_handle_keypkg_put(state, conn_id, frame);
    case FrameKind::Msg:
      // Only this handler also gets the received text; the view must stay valid until the call
      // returns.
      return node_handle_msg(state, conn_id, frame, text);
    case FrameKind::Ack:
      return node_handle_ack(state, conn_id, frame);
    case FrameKind::Pull:
      return node_handle_pull(state, conn_id, frame);
    case FrameKind::StoreSet:
      return node_handle_store_set(state, conn_id, frame);
    case FrameKind::PresenceSub:
      return node_handle_presence_sub(state, conn_id, frame);
    case FrameKind::Ping:
      return node_handle_ping(state, conn_id, frame);
    // These kinds have no handler: the requester gets E_VERSION with the mid of its frame.
    case FrameKind::PresencePub:
    case FrameKind::SubkeyAuth:
    case FrameKind::Pong:
    case FrameKind::Err:
      return node_send_error(state, conn_id, frame.mid, ErrorCode::E_VERSION, "unsupported in MVP");
  }
}

}  // namespace qv::relay
