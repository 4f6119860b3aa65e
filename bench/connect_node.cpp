// connect_node against a home node on 127.0.0.1, from the call to its answer, beside a bare
// Beast client on the same node: TCP connect, WebSocket handshake and one request with its
// reply (the hello); and the same bare client doing the round trips that connect_node needs,
// hello, register and auth, with frames built before its clock starts (so the node's own work
// on them is in both figures). The ratios are printed with the aim (within 2).
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/headless.hpp"
#include "bench/local_node.hpp"
#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace qv;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's order stays. With 40 samples it takes index 20, the upper of
// the two middle values, without averaging. The vector must hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A failure ends the whole process with status 1, so code after a check may use the result it
// tested.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

using Node = qv::bench::LocalNode;

// The register and auth frames that connect_node sends, for a fixed identity and device.
struct BareAccount {
  // Fixed seeds, the first byte set and the rest zero, give the same account and device keys in
  // every run and every round.
  Identity id = identity_from_seed(Key32{7}).value();
  SigningKey device = signing_key_from_seed(Key32{9});

  // The account's signing key vouches for the rest: it signs the spk and the device entry. The
  // device is named by the fingerprint of its own public key, the same id that auth_frame sends
  // later.
  Frame register_frame() const {
    const std::string device_id = key_fingerprint_hex(device.public_key);
    RegisterPayload reg;
    reg.account_id = short_key_code(id.ik());
    reg.nickname_hash = "0123456789abcdef";
    reg.ik = base64_encode(id.ik());
    reg.ikdh = base64_encode(id.ikdh());
    // The signature covers the raw key bytes; base64 is applied only to what travels in the frame.
    const Key32 spk = spk_public_for_epoch(id.seed, 0);
    reg.spk = base64_encode(spk);
    reg.spk_sig = base64_encode(id.signing_key.sign(spk));
    // Each key travels with its index, 0 to 24, the same index it was derived from.
    for (std::uint32_t i = 0; i < 25; ++i) reg.opk_batch.push_back({i, base64_encode(opk_public_for_index(id.seed, i))});
    const std::string ek = base64_encode(device.public_key);
    // Here the signed text is made from the base64 form of the device key, so the very string that
    // is sent must also be the one that is signed.
    reg.devices.push_back(
        {device_id, ek, base64_encode(id.signing_key.sign(crypto::view_of(device_signed_text(device_id, ek))))});
    return frame_with_payload(new_frame(FrameKind::Register), register_payload_to_json(reg));
  }
  // Signed with the device key, not the account's. The signed text takes in the node's
  // fingerprint, the time and the nonce, so ts must be the same value in the payload, the nonce
  // and the signature.
  Frame auth_frame(const std::string& node_fp, std::uint64_t ts) const {
    AuthPayload a;
    a.device_id = key_fingerprint_hex(device.public_key);
    a.ts = ts;
    a.nonce = auth_nonce(ts, a.device_id);
    a.sig = base64_encode(device.sign(crypto::view_of(auth_signed_text(node_fp, ts, a.nonce))));
    return frame_with_payload(new_frame(FrameKind::Auth), auth_payload_to_json(a));
  }
};

// Sends one text message and blocks until one message comes back, which it takes as the reply
// without matching ids. So only one request may be open on the stream at a time. Network errors
// throw, since no error code is passed.
std::string request(websocket::stream<beast::tcp_stream>& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/qv-bench-connect-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "temp folder");
  const std::filesystem::path root = tmpl;

  Node node;
  const std::string url = "ws://127.0.0.1:" + std::to_string(node.port);
  std::vector<double> connect_ms, bare_connect_ms;
  {
    // The back end lives only in this block: it is gone before the bare client is timed, and
    // before its folder is removed at the end.
    Headless back(root / "data");
    check(back.invoke("create_identity", json::Value::object({{"nickname", "bench"}, {"password", "password-1"}})).ok(),
          "create_identity");
    check(back.invoke("export_and_unlock",
                      json::Value::object({{"path", (root / "backup.identity").string()}, {"password", "password-1"}}))
              .ok(),
          "export_and_unlock");
    // The first five rounds warm up and are not recorded: with 40 rounds the loop runs 45 times
    // and keeps i = 5 to 44.
    for (int i = 0; i < rounds + 5; ++i) {
      auto t0 = Clock::now();
      Answer a = back.invoke("connect_node", json::Value::object({{"url", url}}));
      double ms = ms_since(t0);
      // The message is built before check runs, on success too, so error() is asked for only when
      // there is one.
      check(a.ok(), "connect_node: " + (a.ok() ? std::string() : a.error()));
      if (i >= 5) connect_ms.push_back(ms);
    }
  }

  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), node.port);
  const std::string host = "127.0.0.1:" + std::to_string(node.port);
  // The option is set after connect because only then is the socket open. Without no_delay, small
  // frames could be held back while earlier data waits for its acknowledgement, and that wait
  // would be counted in the round trips.
  auto open = [&](websocket::stream<beast::tcp_stream>& ws) {
    beast::get_lowest_layer(ws).connect(endpoint);
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake(host, "/");
  };
  // Every round opens a new connection, so the TCP connect and the WebSocket handshake are part of
  // each sample.
  for (int i = 0; i < rounds + 5; ++i) {
    const std::string hello = *serialize_frame(new_frame(FrameKind::Hello));
    auto t0 = Clock::now();
    websocket::stream<beast::tcp_stream> ws(io);
    open(ws);
    request(ws, hello);
    double ms = ms_since(t0);
    if (i >= 5) bare_connect_ms.push_back(ms);
    // The clock has already been read, so the closing handshake is not in the figure. With an
    // error code passed, a failing close does not throw and end the run.
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
  BareAccount account;
  std::vector<double> bare_sequence_ms;
  for (int i = 0; i < rounds + 5; ++i) {
    const std::string hello = *serialize_frame(new_frame(FrameKind::Hello));
    const std::string reg = *serialize_frame(account.register_frame());
    // Adding i keeps the timestamps apart when two rounds fall in the same millisecond: at time t,
    // rounds 3 and 4 send t+3 and t+4. The nonce is made from the timestamp and the device id, so
    // it is given a new input too.
    const std::string auth = *serialize_frame(account.auth_frame(node.fp, now_ms() + static_cast<std::uint64_t>(i)));
    auto t0 = Clock::now();
    websocket::stream<beast::tcp_stream> ws(io);
    open(ws);
    request(ws, hello);
    const std::string reg_reply = request(ws, reg);
    const std::string auth_reply = request(ws, auth);
    double ms = ms_since(t0);
    // The replies are parsed only after the clock is read, so this check costs the sample nothing.
    // A round counts only if both answers are Ack.
    check(parse_frame(reg_reply)->kind == FrameKind::Ack && parse_frame(auth_reply)->kind == FrameKind::Ack,
          "bare register and auth");
    if (i >= 5) bare_sequence_ms.push_back(ms);
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }

  // The ratios below compare medians, so a few slow rounds hardly move them. For example, 3.0 ms
  // against a bare sequence of 2.0 ms prints 1.50, which is within the aim.
  const double c = median(connect_ms);
  const double bare_connect = median(bare_connect_ms);
  const double bare_sequence = median(bare_sequence_ms);
  std::printf("connect_node, call to answer (median of %d):           %.3f ms\n", rounds, c);
  std::printf("bare Beast client, connect + one round trip (hello):    %.3f ms\n", bare_connect);
  std::printf("bare Beast client, connect + hello, register, auth:     %.3f ms\n", bare_sequence);
  std::printf("ratio to the bare round trips the sequence needs: %.2f (aim: within 2)\n", c / bare_sequence);
  std::printf("ratio to the bare connect + one round trip:       %.2f\n", c / bare_connect);
  std::filesystem::remove_all(root);
  return 0;
}
