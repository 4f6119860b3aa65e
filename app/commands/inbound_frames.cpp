#include "app/commands/connect_node.hpp"

namespace qv {

// Nothing acts on unsolicited frames yet; like any frame of an unhandled kind they are dropped.
void handle_relay_frame(Context&, const RelayClient&, Frame) {}

}  // namespace qv
