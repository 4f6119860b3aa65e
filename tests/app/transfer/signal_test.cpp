// The signalling of a file transfer against one back end and a peer kept in the test: an
// incoming answer reaches only the transfer waiting for it, and an outgoing signal is sealed
// as "rtc.signal" and never kept by a storing node.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/transfer/file_transfer.hpp"
#include "tests/app/support/flow_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;

class Signalling : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    add_contact_row(peer_.account());
    deliver(peer_.text("hi", me_account()));  // gives this side its session
    link_->take();
  }
  Frame signal_frame(Value body) {
    return peer_.frame(new_app_message(AppMessageType::RtcSignal, std::move(body)), me_account());
  }
  Result<void, std::string> send(const rtc::SignalPayload& s, std::string to = "") {
    if (to.empty()) to = peer_.account();
    return boost::asio::co_spawn(ctx().io(), send_rtc_signal(ctx(), to, s),
                                 boost::asio::use_future)
        .get();
  }
  Peer peer_ = Peer::starting_with(me(), 1);
};

TEST_F(Signalling, AnAnswerGoesOnlyToTheWaitingTransfer) {
  auto [in, out] = rtc::make_mailbox<rtc::SignalPayload>(ctx().io().get_executor());
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    app().unlocked_identity.value->answer_waiters[peer_.account()] = in;
  }
  const Value answer = Value::object({{"kind", "answer"}, {"sdp_type", "answer"}, {"sdp", "v=0"}});
  // Passed over: a body without "sdp", an unknown kind, and an answer from someone else.
  deliver(signal_frame(Value::object({{"kind", "answer"}, {"sdp_type", "answer"}})));
  deliver(signal_frame(Value::object({{"kind", "pranswer"}, {"sdp_type", "answer"}, {"sdp", "x"}})));
  handle_rtc_signal(ctx(), "SOMEONE-ELSE", answer);
  EXPECT_FALSE(out.try_receive());
  // Both spellings of a body reach the waiter.
  deliver(signal_frame(answer));
  deliver(signal_frame(Value::array({"answer", "answer", "v=1"})));
  auto first = out.try_receive(), second = out.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sdp, "v=0");
  EXPECT_EQ(second->sdp, "v=1");
}

TEST_F(Signalling, ASignalIsSealedForTheContactAndNotStored) {
  const rtc::SignalPayload offer{"offer", "offer", "v=0\r\n"};
  connected(false);
  auto offline = send(offer);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error(), "节点未连接");
  connected(true);
  ASSERT_TRUE(send(offer).ok());
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].store);
  EXPECT_EQ(sent[0].to, "acct:" + peer_.account());
  // The failed seal advanced the chain; the peer still opens the one that left.
  auto opened = peer_.open(sent[0]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, AppMessageType::RtcSignal);
  EXPECT_EQ(rtc::signal_from_json(opened->body)->sdp, offer.sdp);

  auto stranger = send(offer, "SOMEONE-ELSE");
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error(), "会话不存在");
}

}  // namespace
}  // namespace qv::testing
