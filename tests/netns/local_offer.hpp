// An offer made and set as the peer connection's own, its candidates all gathered: what a
// sender signals.
#pragma once

#include <future>

#include "app/transfer/peer.hpp"

namespace qv::testing {

// Afterwards pc.local_description() holds the complete offer.
inline void make_local_offer(rtc::PeerConnection& pc) {
  std::promise<rtc::RtcResult<rtc::SessionDescription>> made;
  pc.create_offer([&](rtc::RtcResult<rtc::SessionDescription> r) { made.set_value(std::move(r)); });
  auto offer = made.get_future().get().value();
  std::promise<void> gathered, set;
  pc.on_gathering_complete([&] { gathered.set_value(); });
  pc.set_local_description(offer, [&](rtc::RtcResult<void>) { set.set_value(); });
  set.get_future().wait();
  gathered.get_future().wait();
}

}  // namespace qv::testing
