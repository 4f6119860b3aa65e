// The offer or answer of a file transfer as an "rtc.signal" message carries it; the unlocked
// identity holds the ones that wait for their transfer.
#pragma once

#include <string>

namespace qv::rtc {

struct SignalPayload {
  std::string kind;      // "offer" or "answer"
  std::string sdp_type;  // the description's type word
  std::string sdp;
};

}  // namespace qv::rtc
