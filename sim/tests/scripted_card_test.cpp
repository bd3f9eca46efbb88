// The scripted card fixture: it must catch every way a command sequence can go wrong and
// say which step, what was expected and what came.
#include "sim/scripted_card.h"

#include <gtest/gtest.h>

#include "sim/tests/scripted_card_gtest.h"

#include "rm_test_support.h"

namespace simtest {
namespace {

using sim::ScriptedCard;
using sim::ScriptStep;

const Bytes kAtr = H("3B 02 14 50");

std::vector<ScriptStep> TwoSteps() {
  return {
      {"00 A4 08 04 02 00 03", "90 00", "SELECT the identifier file"},
      {"00 B0 00 00 0A", "00 08 01 02 03 04 05 06 07 08 90 00", "READ BINARY the identifier"},
  };
}

TEST(ScriptedCard, AnswersTheStepsInOrderAndRecordsEveryCommand) {
  ScriptedCard card(kAtr, TwoSteps());
  EXPECT_EQ(card.Atr(), kAtr);
  EXPECT_EQ(card.Transmit(H("00 A4 08 04 02 00 03")), H("90 00"));
  EXPECT_EQ(card.StepsDone(), 1u);
  EXPECT_FALSE(card.Verify());  // one step left
  EXPECT_EQ(card.Transmit(H("00 B0 00 00 0A")), H("00 08 01 02 03 04 05 06 07 08 90 00"));
  EXPECT_TRUE(card.Verify());
  EXPECT_EQ(card.Error(), "");
  EXPECT_EQ(card.Commands(), (std::vector<Bytes>{H("00 A4 08 04 02 00 03"), H("00 B0 00 00 0A")}));
}

TEST(ScriptedCard, FirstUnexpectedCommandNamesStepCommentAndBothByteStrings) {
  ScriptedCard card(kAtr, TwoSteps());
  card.Transmit(H("00 A4 08 04 02 00 03"));
  EXPECT_EQ(card.Transmit(H("00 B0 00 00 08")), H("6F 00"));
  const auto result = card.Verify();
  EXPECT_FALSE(result);
  EXPECT_FALSE(simtest::Verified(card));
  EXPECT_STREQ(simtest::Verified(card).message(), result.message());
  EXPECT_STREQ(result.message(),
               "step 2 of 2 (READ BINARY the identifier): expected 00 B0 00 00 0A, "
               "received 00 B0 00 00 08");
  // Later commands are recorded but do not replace the first failure.
  EXPECT_EQ(card.Transmit(H("00 B0 00 00 0A")), H("6F 00"));
  EXPECT_EQ(card.Commands().size(), 3u);
  EXPECT_EQ(card.Error(), result.message());
}

TEST(ScriptedCard, StepLeftOverFailsTheScript) {
  ScriptedCard card(kAtr, TwoSteps());
  EXPECT_EQ(card.Error(),
            "step 1 of 2 (SELECT the identifier file) was never sent: expected 00 A4 08 04 02 00 "
            "03 (2 steps left)");
  card.Transmit(H("00 A4 08 04 02 00 03"));
  EXPECT_EQ(card.Error(),
            "step 2 of 2 (READ BINARY the identifier) was never sent: expected 00 B0 00 00 0A");
}

TEST(ScriptedCard, CommandAfterTheEndFailsTheScript) {
  ScriptedCard card(kAtr, {{"00 84 00 00 08", "01 02 03 04 05 06 07 08 90 00", "GET CHALLENGE"}});
  card.Transmit(H("00 84 00 00 08"));
  EXPECT_EQ(card.Transmit(H("00 84 00 00 08")), H("6F 00"));
  EXPECT_EQ(card.Error(),
            "command 2 came after the end of the script (1 steps): received 00 84 00 00 08");
  ScriptedCard empty(kAtr, {});
  EXPECT_TRUE(empty.Verify());
  empty.Transmit(H("00"));
  EXPECT_FALSE(empty.Verify());
}

TEST(ScriptedCard, WildcardsMatchAnyByteAndShowInTheMessage) {
  ScriptedCard card(kAtr, {{"80 50 00 00 08 ?? ?? ?? ?? ?? ?? ?? ??", "90 00", "INITIALIZE UPDATE"},
                           {"84 82 ?? 00 10", "90 00", "EXTERNAL AUTHENTICATE"}});
  EXPECT_EQ(card.Transmit(H("80 50 00 00 08 11 22 33 44 55 66 77 88")), H("90 00"));
  card.Transmit(H("84 82 01 00 0F"));
  EXPECT_EQ(card.Error(),
            "step 2 of 2 (EXTERNAL AUTHENTICATE): expected 84 82 ?? 00 10, "
            "received 84 82 01 00 0F");
}

TEST(ScriptedCard, MalformedStepFailsWhenItIsReached) {
  ScriptedCard card(kAtr, {{"00 A4", "90 00", "first"}, {"00 ZZ", "90 00", "typo"}});
  card.Transmit(H("00 A4"));
  card.Transmit(H("00 B0"));
  EXPECT_NE(card.Error().find("step 2 of 2 (typo): command is not hex"), std::string::npos)
      << card.Error();
  bool ok = true;
  EXPECT_TRUE(sim::Hex("0 A4", &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(sim::Hex("00a4:04 00", &ok), H("00 A4 04 00"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(sim::ToHex(H("00 0A FF")), "00 0A FF");
}

TEST(ScriptedCard, MuteAndResetsAsTheManagerSeesThem) {
  auto card = std::make_shared<ScriptedCard>(kAtr, TwoSteps());
  card->SetMute(true);
  sim::ResourceManager rm;
  ASSERT_TRUE(rm.AddReader(L"R"));
  ASSERT_TRUE(rm.InsertCard(L"R", card));
  EXPECT_EQ(card->Resets(), 1);  // powered up on insertion
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  SCARDHANDLE h = 0;
  DWORD active = 0;
  EXPECT_EQ(rm.SCardConnectW(ctx, L"R", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &h, &active),
            SCARD_W_UNRESPONSIVE_CARD);
}

// The usual use: code under test talks PC/SC to a scripted card in a simulated reader.
TEST(ScriptedCard, RunsThroughBehindTheResourceManager) {
  auto card = std::make_shared<ScriptedCard>(kAtr, TwoSteps());
  sim::ResourceManager rm;
  ASSERT_TRUE(rm.AddReader(L"R"));
  ASSERT_TRUE(rm.InsertCard(L"R", card));
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  SCARDHANDLE h = 0;
  DWORD active = 0;
  ASSERT_EQ(rm.SCardConnectW(ctx, L"R", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &h, &active),
            SCARD_S_SUCCESS);
  ASSERT_EQ(active, static_cast<DWORD>(SCARD_PROTOCOL_T0));
  for (const auto& step : TwoSteps()) {
    BYTE buf[64];
    DWORD len = sizeof(buf);
    ASSERT_EQ(rm.SCardTransmit(h, os::PciT0(), step.command.data(),
                               static_cast<DWORD>(step.command.size()), nullptr, buf, &len),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + len), step.answer);
  }
  EXPECT_TRUE(card->Verify());
}

}  // namespace
}  // namespace simtest
