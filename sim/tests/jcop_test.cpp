// The JCOP card: the card manager's selection by partial AID and its CPLC data, the QVBA
// applet's PIN, retry counter, blocking and store, refusals in the wrong order and with
// wrong lengths; the saved state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/jcop.h"
#include "sim/scripted_card.h"
#include "sim/tests/emulator_steps.h"

namespace sim {
namespace {

using steps::Repeat;
using steps::RunSteps;

#define SELECT_CM "00 A4 04 00 05 A0 00 00 00 03 00"
#define FCI_CM "6F 10 84 08 A0 00 00 00 03 00 00 00 A5 04 9F 65 01 FF 90 00"
#define GET_CPLC "00 CA 9F 7F 00"
#define SELECT_QVBA "00 A4 04 00 05 F0 41 48 43 04 00"
#define FCI_QVBA "6F 09 84 05 F0 41 48 43 04 A5 00 90 00"
#define RETRY_QUERY "00 20 00 01 00"
#define BLOCK_OK "31 32 33 34 35 36 37 38"
#define BLOCK_BAD "31 32 33 34 35 36 37 39"
#define BLOCK_NEW "34 37 31 31 FF FF FF FF"
#define VERIFY(b) "00 20 00 00 08 " b
#define CHANGE(o, n) "00 24 00 00 12 08 " o " 08 " n
#define READ_STORE "90 B0 00 00 F0"

std::string Cplc() {
  return "9F 7F 2A 47 90 50 40 47 91 81 29 38 00 12 26 4A 43 4F 50 00 01 47 92" +
         Repeat("00", 22);
}

TEST(Jcop, LogonSequenceOfTheQvbaCard) {
  JcopCard card;
  const std::string store = "80 01 41 " + Repeat("00", 237);
  RunSteps(card, {
      {SELECT_CM, FCI_CM, "card manager by partial AID"},
      {GET_CPLC, Cplc() + " 90 00", "CPLC; bytes 13-20 of the answer are the identifier"},
      {SELECT_QVBA, FCI_QVBA, "the applet"},
      {RETRY_QUERY, "63 C3", "not verified, 3 tries"},
      {READ_STORE, "69 82", "store before verification"},
      {VERIFY(BLOCK_OK), "90 00", ""},
      {RETRY_QUERY, "90 00", "verified"},
      {READ_STORE, Repeat("00", 240) + "90 00", "empty store"},
      {"90 D6 00 00 F0 " + store, "90 00", "write the record"},
      {SELECT_CM, FCI_CM, "select the card manager again (next logon check)"},
      {SELECT_QVBA, FCI_QVBA, ""},
      {RETRY_QUERY, "90 00", "the verification holds across selections"},
      {READ_STORE, store + "90 00", ""},
      {"90 B0 00 EE 00", "00 00 90 00", "the last two bytes"},
  });
  card.Reset();
  RunSteps(card, {{GET_CPLC, Cplc() + " 90 00", "the card manager is selected after reset"},
                  {SELECT_QVBA, FCI_QVBA, ""},
                  {RETRY_QUERY, "63 C3", "verification gone with the reset"}});
}

TEST(Jcop, ChangePinRetryCounterAndBlocking) {
  JcopCard card;
  RunSteps(card, {
      {SELECT_QVBA, FCI_QVBA, ""},
      {CHANGE(BLOCK_BAD, BLOCK_NEW), "63 C2", "wrong old PIN counts"},
      {CHANGE(BLOCK_OK, BLOCK_NEW), "90 00", "changed; counter back to 3"},
      {RETRY_QUERY, "63 C3", ""},
      {VERIFY(BLOCK_OK), "63 C2", "old PIN refused"},
      {VERIFY(BLOCK_NEW), "90 00", "new PIN accepted"},
      {VERIFY(BLOCK_BAD), "63 C2", "a wrong PIN ends the verification"},
      {READ_STORE, "69 82", ""},
      {VERIFY(BLOCK_BAD), "63 C1", ""},
      {VERIFY(BLOCK_BAD), "63 C0", "blocked"},
      {RETRY_QUERY, "63 C0", ""},
      {VERIFY(BLOCK_NEW), "69 83", "even the right PIN"},
      {CHANGE(BLOCK_NEW, BLOCK_OK), "69 83", "and the change"},
      {READ_STORE, "69 82", ""},
  });
  EXPECT_EQ(card.Qvba()->TriesLeft(), 0);
}

TEST(Jcop, RefusesOutOfOrderAndMalformedCommands) {
  JcopCard card;
  RunSteps(card, {
      {RETRY_QUERY, "6D 00", "the card manager has no VERIFY"},
      {READ_STORE, "6E 00", "nor class 90"},
      {"00 A4 04 00 05 F0 41 48 43 05 00", "6A 82", "unknown AID"},
      {GET_CPLC, Cplc() + " 90 00", "the card manager is still selected"},
      {"00 CA 9F 7F 10", "6C 2D", "wrong Le"},
      {"80 CA 9F 7F 00", Cplc() + " 90 00", "GlobalPlatform class"},
      {"00 CA 00 66 00", "6A 88", "no card data object"},
      {"80 50 01 00 08 01 02 03 04 05 06 07 08 00", "6A 88", "no key set of version 01"},
      {"84 E6 02 00 0A 05 F0 41 48 43 09 00 00 00 00", "69 82", "INSTALL outside a secure channel"},
      {"01 A4 04 00 05 A0 00 00 00 03 00", "68 81", "logical channel 1"},
      {"00 A4 04 00 04 A0 00 00 00 00", "6A 82", "AID of 4 bytes"},
      {"00 A4 04 0C 05 A0 00 00 00 03", "6A 86", "P2 0C"},
      {SELECT_QVBA, FCI_QVBA, ""},
      {"00 20 00 00 07 31 32 33 34 35 36 37", "67 00", "verify with 7 bytes"},
      {"00 20 01 00 08 " BLOCK_OK, "6A 86", "P1 1"},
      {"00 20 00 02 08 " BLOCK_OK, "6A 88", "PIN 2"},
      {"00 24 00 00 10 " BLOCK_OK " " BLOCK_NEW, "67 00", "change without the length bytes"},
      {CHANGE(BLOCK_OK, "FF FF FF FF FF FF FF FF"), "6A 80", "new PIN empty"},
      {CHANGE(BLOCK_OK, "31 FF 32 FF FF FF FF FF"), "6A 80", "new block not a PIN block"},
      {RETRY_QUERY, "63 C3", "malformed changes cost no try"},
      {"90 20 00 00 08 " BLOCK_OK, "6E 00", "VERIFY in class 90"},
      {"00 B0 00 00 F0", "6E 00", "store read in class 00"},
      {VERIFY(BLOCK_OK), "90 00", ""},
      {"90 B0 00 F0 01", "6B 00", "offset 240"},
      {"90 B0 00 E0 20", Repeat("00", 16) + "62 82", "past the end"},
      {"90 D6 00 E8 10 " + Repeat("11", 16), "6A 84", "update past the end"},
      {"90 D6 00 00 F0 " + Repeat("00", 240) + "00", "67 00", "update with Le"},
      {"90 B0 00 00", "67 00", "read without Le"},
      {"90 84 00 00 08", "6D 00", "unknown instruction"},
  });
}

TEST(Jcop, PersonalisationAndSavedState) {
  JcopCard::Personalisation p;
  p.aid = Hex("F0 41 48 43 04 01 02");
  p.identifier = Hex("01 02 03 04 05 06 07 08");
  p.pin = "4711";
  p.record = Hex("80 01 41");
  JcopCard card(p);
  const std::string fci = "6F 0B 84 07 F0 41 48 43 04 01 02 A5 00 90 00";
  RunSteps(card, {
      {GET_CPLC, "9F 7F 2A 47 90 50 40 47 91 81 29 38 00 01 02 03 04 05 06 07 08 47 92" +
                     Repeat("00", 22) + "90 00", "identifier in the CPLC"},
      {"00 A4 04 00 07 F0 41 48 43 04 01 02 00", fci, "the configured AID"},
      {SELECT_QVBA, fci, "its first five bytes select it too"},
      {VERIFY(BLOCK_NEW), "90 00", ""},
      {VERIFY(BLOCK_BAD), "63 C2", ""},
  });
  const Bytes state = card.SaveState();
  JcopCard other;
  std::string error;
  ASSERT_TRUE(other.LoadState(state, &error)) << error;
  EXPECT_EQ(other.SaveState(), state);
  RunSteps(other, {{SELECT_QVBA, fci, ""},
                   {RETRY_QUERY, "63 C2", "counter kept, verification not"},
                   {VERIFY(BLOCK_NEW), "90 00", ""},
                   {"90 B0 00 00 04", "80 01 41 00 90 00", "record kept"}});
  Bytes damaged = state;
  damaged.back() ^= 1;
  EXPECT_FALSE(other.LoadState(damaged, &error));
  EXPECT_EQ(error, "card state damaged (checksum)");

  JcopCard::Personalisation blocked;
  blocked.blocked = true;
  JcopCard b(blocked);
  RunSteps(b, {{SELECT_QVBA, FCI_QVBA, ""}, {RETRY_QUERY, "63 C0", "blocked"}});
  JcopCard::Personalisation factory;
  factory.applet = false;
  JcopCard f(factory);
  RunSteps(f, {{SELECT_QVBA, "6A 82", "no applet on a card as delivered"}});
  JcopCard::Personalisation bad;
  bad.pin = "123456789";
  EXPECT_THROW(JcopCard{bad}, std::invalid_argument);
}

}  // namespace
}  // namespace sim
