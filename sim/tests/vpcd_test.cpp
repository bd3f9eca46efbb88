// The vpcd frame protocol without sockets: controls, APDUs, frames split and joined
// arbitrarily, and malformed streams (empty frame, unknown control, truncation, a frame
// longer than allowed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sicrypt_card.h"
#include "sim/vpcd.h"

namespace sim::vpcd {
namespace {

Bytes Frame(const Bytes& payload) {
  Bytes out;
  EXPECT_TRUE(EncodeFrame(payload, &out));
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSelectId = {0x00, 0xA4, 0x08, 0x0C, 0x02, 0x00, 0x03};
const Bytes kReadId = {0x00, 0xB0, 0x00, 0x02, 0x08};
const Bytes kRetryQuery = {0x00, 0x20, 0x00, 0x01, 0x00};
const Bytes kVerify = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'};

class VpcdSession : public ::testing::Test {
 protected:
  // Feeds the stream in pieces of `chunk` bytes; returns all reply bytes.
  Bytes Run(const Bytes& stream, size_t chunk, bool* ok = nullptr) {
    Bytes reply;
    bool good = true;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      const size_t n = std::min(chunk, stream.size() - i);
      good = session_.Receive(stream.data() + i, n, &reply, &messages_) && good;
    }
    if (ok != nullptr) *ok = good;
    return reply;
  }

  SicryptCard card_;
  Session session_{card_};
  std::vector<std::string> messages_;
};

TEST_F(VpcdSession, AnswersAtrAndApdusButNotPowerControls) {
  const Bytes stream = Concat({Frame({kGetAtr}), Frame({kPowerOn}), Frame(kSelectId),
                               Frame(kReadId), Frame({kReset}), Frame({kPowerOff})});
  const Bytes expected =
      Concat({Frame(SicryptCard::DefaultAtr()), Frame({0x90, 0x00}),
              Frame({0x53, 0x49, 0x43, 0x00, 0x00, 0x00, 0x00, 0x01, 0x90, 0x00})});
  EXPECT_EQ(Run(stream, stream.size()), expected);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(session_.Commands(), 2u);
  EXPECT_FALSE(session_.Powered());
  EXPECT_EQ(session_.Finish(), "");
}

TEST_F(VpcdSession, FramesSplitAnywhereGiveTheSameAnswers) {
  const Bytes stream = Concat({Frame({kGetAtr}), Frame(kSelectId), Frame(kReadId)});
  for (size_t chunk : {1u, 2u, 3u, 5u}) {
    SicryptCard card;
    Session session(card);
    Bytes reply;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      ASSERT_TRUE(session.Receive(stream.data() + i, std::min(chunk, stream.size() - i), &reply,
                                  nullptr));
    }
    EXPECT_EQ(reply, Run(stream, stream.size())) << "chunks of " << chunk;
    EXPECT_EQ(session.Finish(), "");
  }
}

TEST_F(VpcdSession, PowerCyclesLoseTheCardsSecurityStatus) {
  const Bytes before = Run(Concat({Frame({kPowerOn}), Frame(kVerify), Frame(kRetryQuery)}), 64);
  EXPECT_EQ(before, Concat({Frame({0x90, 0x00}), Frame({0x90, 0x00})}));
  for (uint8_t control : {kPowerOff, kReset}) {
    Run(Concat({Frame(kVerify), Frame({control})}), 64);
    EXPECT_EQ(Run(Frame(kRetryQuery), 64), Frame({0x63, 0xC3})) << int{control};
  }
}

TEST_F(VpcdSession, IgnoresEmptyFramesAndUnknownControlsWithAMessage) {
  const Bytes stream =
      Concat({Frame({}), Frame({0x03}), Frame({0xFF}), Frame({kGetAtr}), Frame({0x00, 0xA4})});
  bool ok = false;
  const Bytes reply = Run(stream, 4, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply, Concat({Frame(SicryptCard::DefaultAtr()), Frame({0x67, 0x00})}))
      << "a two-byte frame is a (malformed) APDU";
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[0], "empty frame ignored");
  EXPECT_EQ(messages_[1], "unknown control byte 03 ignored");
  EXPECT_EQ(messages_[2], "unknown control byte FF ignored");
}

TEST_F(VpcdSession, ReportsAFrameCutOffAtTheEnd) {
  Bytes cut = Frame(kReadId);
  cut.pop_back();
  EXPECT_TRUE(Run(cut, 3).empty());
  EXPECT_EQ(session_.Finish(), "stream ended after 4 of 5 bytes of a frame");

  SicryptCard card;
  Session half(card);
  const uint8_t one = 0x00;
  Bytes reply;
  EXPECT_TRUE(half.Receive(&one, 1, &reply, nullptr));
  EXPECT_EQ(half.Finish(), "stream ended inside a frame's length");
}

TEST(VpcdFrameParser, StopsAtAFrameLongerThanItsLimit) {
  FrameParser parser(300);
  const Bytes stream = {0x01, 0x2D, 0xAA};  // 301 bytes announced
  parser.Feed(stream.data(), stream.size());
  EXPECT_FALSE(parser.Next().has_value());
  EXPECT_TRUE(parser.Failed());
  EXPECT_EQ(parser.Error(), "frame of 301 bytes exceeds the limit of 300");
  const Bytes more = Frame({kGetAtr});
  parser.Feed(more.data(), more.size());
  EXPECT_FALSE(parser.Next().has_value()) << "nothing after the failure";
}

TEST(VpcdFrameParser, WaitsForALongFrameToComplete) {
  FrameParser parser;
  Bytes payload(65535, 0x5A);
  const Bytes stream = Frame(payload);
  parser.Feed(stream.data(), 40000);
  EXPECT_FALSE(parser.Next().has_value());
  EXPECT_FALSE(parser.Failed());
  parser.Feed(stream.data() + 40000, stream.size() - 40000);
  const auto frame = parser.Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, payload);
  EXPECT_EQ(parser.Truncation(), "");
}

TEST(VpcdFrame, RefusesAPayloadBeyondSixteenBits) {
  Bytes out;
  EXPECT_FALSE(EncodeFrame(Bytes(65536, 0), &out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(EncodeFrame(Bytes(258, 1), &out));
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
}

}  // namespace
}  // namespace sim::vpcd
