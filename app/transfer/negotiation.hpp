// The steps of offer and answer that both sides of a transfer take, each failing with its
// step's text and the stack's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "app/transfer/peer.hpp"

namespace qv::rtc {

// "create_offer 失败：{}" or "create_answer 失败：{}".
boost::asio::awaitable<RtcResult<SessionDescription>> make_description(PeerConnection& pc, bool offer);

// Sets the local description and waits until gathering is complete too (the two come in either
// order), then reads the description with every candidate. Gathering that does not finish
// within `limit` fails with "本地描述缺失".
boost::asio::awaitable<RtcResult<SessionDescription>> set_local_and_gather(
    PeerConnection& pc, SessionDescription local, std::chrono::milliseconds limit);

// "set_remote_description 失败：{}".
boost::asio::awaitable<RtcResult<void>> set_remote(PeerConnection& pc, SessionDescription remote);

}  // namespace qv::rtc
