// Our own small view of a WebRTC stack: a peer connection and its data channels. The file
// transfer sessions use only this, so they run against a fake channel in tests and the stack
// behind it can be swapped.
//
// Every callback may come on a thread of the stack; none may block or wait on another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qv::rtc {

template <class T>
using RtcResult = Result<T, std::string>;

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  // Runs once when the channel opens, or at once when it is open already.
  virtual void on_open(std::function<void()> handler) = 0;
  // One message at a time, in arrival order; the bytes are valid during the call only.
  virtual void on_message(std::function<void(bool binary, std::span<const std::uint8_t>)> handler) = 0;
  // The channel closed (either side) or failed.
  virtual void on_close(std::function<void()> handler) = 0;
  // The buffered amount fell to the threshold or below.
  virtual void on_buffered_low(std::function<void()> handler) = 0;
  virtual void set_buffered_low_threshold(std::uint64_t bytes) = 0;
  // Bytes handed to send calls that the stack has not passed on yet.
  virtual std::uint64_t buffered_amount() = 0;

  virtual RtcResult<void> send_text(std::string_view text) = 0;
  // The stack owns the bytes until it is done with them.
  virtual RtcResult<void> send_binary(Bytes bytes) = 0;
  virtual void close() = 0;
};

class PeerConnection {
 public:
  using Done = std::function<void(RtcResult<void>)>;
  using Made = std::function<void(RtcResult<SessionDescription>)>;

  virtual ~PeerConnection() = default;

  // Default options: ordered, reliable, announced in band.
  virtual RtcResult<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) = 0;
  // A channel that the peer opened; it may be open already.
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  virtual void create_offer(Made done) = 0;
  virtual void create_answer(Made done) = 0;
  virtual void set_local_description(SessionDescription description, Done done) = 0;
  virtual void set_remote_description(SessionDescription description, Done done) = 0;
  // Runs once when ICE candidate gathering is complete, or at once when it is complete already.
  virtual void on_gathering_complete(std::function<void()> handler) = 0;
  // The local description with every candidate gathered so far.
  virtual std::optional<SessionDescription> local_description() = 0;
  // Stops the connection and waits for the stack to let go of it. Never call it from a callback.
  virtual void close() = 0;
};

using PeerFactory = std::function<RtcResult<std::shared_ptr<PeerConnection>>()>;

// Checks that the stack can read an SDP text; the error is the stack's own text.
RtcResult<void> check_sdp(std::string_view sdp);

}  // namespace qv::rtc
