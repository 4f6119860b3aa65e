// The sending side of one direct transfer: offer, answer, the peer's "ready", then the header,
// the file's chunks and the completion on the data channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "app/runtime/mailbox.hpp"
#include "app/state/transfer_limits.hpp"
#include "app/transfer/file_io.hpp"
#include "app/transfer/peer.hpp"
#include "app/transfer/signal.hpp"

namespace qv::rtc {

// Success, or the failing step's text. The session releases both queue ends when it ends.
boost::asio::awaitable<RtcResult<void>> run_file_send_session(
    PeerFactory make_peer, std::string mid, std::string name, FileSource file,
    MailboxSender<SignalPayload> signals, MailboxReceiver<SignalPayload> answers,
    std::function<void(std::uint64_t)> progress, SendLimits limits = {});

}  // namespace qv::rtc
