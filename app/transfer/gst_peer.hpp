// The peer connection over GStreamer's webrtcbin. No GLib main loop runs: bus messages are
// released as they come (errors go to standard error) and every callback comes on one of
// GStreamer's own threads.
#pragma once

#include "app/transfer/peer.hpp"

namespace qv::rtc {

struct RtcSettings {
  // The ICE agent ignores the loopback interface; with this on, 127.0.0.1 is offered as a host
  // candidate (for hosts and test namespaces whose only interface is loopback).
  bool loopback_candidates = false;
};

// Peer connections with no ICE servers, so only host candidates are gathered.
PeerFactory gst_peer_factory(RtcSettings settings = {});

}  // namespace qv::rtc
