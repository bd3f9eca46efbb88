// The MIFARE Classic 1K card behind its PC/SC part 3 reader: the logon system's sequence,
// access conditions of the trailer configurations, refusals in the wrong order or with
// wrong lengths, and the saved state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/mifare_classic.h"
#include "sim/scripted_card.h"
#include "sim/sicrypt_card.h"
#include "sim/tests/emulator_steps.h"

namespace sim {
namespace {

using steps::Repeat;
using steps::RunSteps;

// PIN "123456" as key, a wrong one, a new PIN "4711" as key.
#define KEY_PIN "31 32 33 34 35 36"
#define KEY_BAD "31 32 33 34 35 37"
#define KEY_NEW "34 37 31 31 00 00"
#define LOAD(key) "FF 82 00 01 06 " key
#define AUTH_A(block) "FF 86 00 00 05 01 00 " block " 60 01"
#define AUTH_B(block) "FF 86 00 00 05 01 00 " block " 61 01"

const std::string kFF16 = Repeat("FF", 16);
const std::string kZero16 = Repeat("00", 16);

TEST(MifareClassic, LogonEnrollAndChangePinSequence) {
  MifareClassicCard card;
  RunSteps(card, {
      {"FF CA 00 00 00", "4D 46 31 4B 90 00", "UID"},
      {"FF 82 20 01 06 " KEY_PIN, "69 87", "no non-volatile key memory"},
      {LOAD(KEY_PIN), "90 00", "PIN key into volatile slot 1"},
      {AUTH_A("04"), "90 00", "credential sector with key A"},
      {"FF B0 00 04 00", kFF16 + "90 00", "new area: FF"},
      {"FF B0 00 05 10", kFF16 + "90 00", ""},
      {"FF B0 00 06 10", kFF16 + "90 00", ""},
      {"FF D6 00 04 10 80 01 41 81 00 82 01 42" + Repeat("00", 8), "90 00", "write record"},
      {"FF D6 00 05 10 " + kZero16, "90 00", ""},
      {"FF B0 00 04 30", "80 01 41 81 00 82 01 42" + Repeat("00", 8) + kZero16 + kFF16 + "90 00",
       "three blocks at once"},
      {"FF B0 00 07 00", Repeat("00", 6) + "FF 07 80 69" + Repeat("FF", 6) + "90 00",
       "trailer: key A reads as zeros, key B readable in transport configuration"},
      {"FF D6 00 07 10 " KEY_NEW " FF 07 80 69 FF FF FF FF FF FF", "90 00", "new key A"},
      {LOAD(KEY_PIN), "90 00", ""},
      {AUTH_A("04"), "63 00", "old PIN refused"},
      {"FF B0 00 04 10", "69 82", "and the sector stays locked"},
      {LOAD(KEY_NEW), "90 00", ""},
      {AUTH_A("06"), "90 00", "any block of the sector authenticates it"},
      {"FF B0 00 04 10", "80 01 41 81 00 82 01 42" + Repeat("00", 8) + "90 00", "record kept"},
  });
}

TEST(MifareClassic, RefusesOutOfOrderAndMalformedCommands) {
  MifareClassicCard card;
  RunSteps(card, {
      {"FF B0 00 04 10", "69 82", "read before any authentication"},
      {"FF D6 00 04 10 " + kZero16, "69 82", "write before any authentication"},
      {AUTH_A("04"), "69 84", "empty key slot"},
      {"FF 82 00 02 06 " KEY_PIN, "69 88", "slot 2 does not exist"},
      {"FF 82 00 01 05 31 32 33 34 35", "69 89", "key of 5 bytes"},
      {"FF 82 80 01 06 " KEY_PIN, "69 83", "reader key"},
      {"FF 82 40 01 06 " KEY_PIN, "69 85", "secured transmission"},
      {"FF 82 00 01", "67 00", "no key at all"},
      {LOAD(KEY_PIN), "90 00", ""},
      {"FF 86 00 00 05 01 00 40 60 01", "6A 82", "block 64 does not exist"},
      {"FF 86 00 00 05 01 00 04 62 01", "69 86", "key type 62"},
      {"FF 86 00 00 05 02 00 04 60 01", "6A 81", "version 2"},
      {"FF 86 00 00 04 01 00 04 60", "67 00", "four data bytes"},
      {"FF 86 00 01 05 01 00 04 60 01", "6A 86", "P2 not 0"},
      {AUTH_A("04"), "90 00", ""},
      {"FF B0 00 08 10", "69 82", "another sector"},
      {"FF B0 00 04 08", "6C 10", "half a block"},
      {"FF B0 00 07 20", "6A 82", "two blocks across the end of the sector"},
      {"FF B0 00 04", "67 00", "no Le"},
      {"FF D6 00 04 08 00 00 00 00 00 00 00 00", "67 00", "half a block written"},
      {"FF D6 00 40 10 " + kZero16, "6A 82", "block 64"},
      {"FF CA 01 00 00", "6A 81", "no historical bytes"},
      {"FF CA 00 00 02", "6C 04", "Le shorter than the UID"},
      {"FF CA 00 00 08", "4D 46 31 4B 62 82", "Le longer than the UID"},
      {"FF CA 00 00", "67 00", "GET DATA without Le"},
      {"00 A4 04 00 02 3F 00", "6E 00", "no ISO 14443-4 layer"},
      {"FF 84 00 00 08", "6D 00", "an instruction the reader does not know"},
      {"FF B0", "67 00", "two bytes"},
  });
}

TEST(MifareClassic, AccessConditionsOfTheTrailer) {
  MifareClassicCard::Personalisation p;
  p.keyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  MifareClassicCard card(p);
  // Sector 2 (blocks 8-11) locked down: data readable with A or B, writable with B only
  // (100), trailer writable with B only, key B secret (011).
  const auto bits = MifareClassicCard::AccessBytes({4, 4, 4, 3});
  Bytes trailer(16, 0x00);
  for (size_t i = 0; i < 6; ++i) trailer[i] = 0xA0 + static_cast<uint8_t>(i);
  trailer[6] = bits[0];
  trailer[7] = bits[1];
  trailer[8] = bits[2];
  trailer[9] = 0x69;
  for (size_t i = 0; i < 6; ++i) trailer[10 + i] = 0xB0 + static_cast<uint8_t>(i);
  ASSERT_TRUE(card.SetBlock(11, trailer));
  EXPECT_EQ(ToHex({bits[0], bits[1], bits[2]}), "78 77 88");
  const std::string accessHex = ToHex({bits[0], bits[1], bits[2]});
  RunSteps(card, {
      {"FF 82 00 00 06 A0 A1 A2 A3 A4 A5", "90 00", "key A into slot 0"},
      {"FF 82 00 01 06 B0 B1 B2 B3 B4 B5", "90 00", "key B into slot 1"},
      {"FF 86 00 00 05 01 00 08 60 00", "90 00", "key A"},
      {"FF B0 00 08 10", kZero16 + "90 00", "read with A"},
      {"FF D6 00 08 10 " + kFF16, "69 86", "write with A refused"},
      {"FF B0 00 08 10", "69 82", "the refusal ended the authentication"},
      {"FF 86 00 00 05 01 00 08 60 00", "90 00", ""},
      {"FF B0 00 0B 10", Repeat("00", 6) + accessHex + " 69" + Repeat("00", 6) + "90 00",
       "trailer: key B not readable"},
      {"FF D6 00 0B 10 " + kZero16, "69 86", "trailer write with A refused"},
      {"FF 86 00 00 05 01 00 0B 61 01", "90 00", "key B"},
      {"FF D6 00 09 10 " + kFF16, "90 00", "write with B"},
      {"FF D6 00 0B 10 C0 C1 C2 C3 C4 C5 FF 07 80 69 D0 D1 D2 D3 D4 D5", "90 00",
       "trailer with B: both keys and the access bits change"},
      {"FF 82 00 00 06 C0 C1 C2 C3 C4 C5", "90 00", ""},
      {"FF 86 00 00 05 01 00 08 60 00", "90 00", "new key A"},
      {"FF B0 00 0B 10", Repeat("00", 6) + "FF 07 80 69 D0 D1 D2 D3 D4 D5 90 00",
       "transport again: key B readable"},
      {"FF B0 00 09 10", kFF16 + "90 00", "block written with B"},
      {"FF 86 00 00 05 01 00 04 61 00", "63 00", "a wrong key"},
      {"FF B0 00 09 10", "69 82", "the failed authentication left nothing authenticated"},
  });
}

TEST(MifareClassic, ReadableKeyBAllowsNothingAndBadAccessBitsBlockTheSector) {
  MifareClassicCard card;
  Bytes bad = card.Block(15);
  bad[6] = 0x00;  // complements no longer match
  ASSERT_TRUE(card.SetBlock(15, bad));
  RunSteps(card, {
      {"FF 82 00 00 06 FF FF FF FF FF FF", "90 00", "transport key"},
      {"FF 86 00 00 05 01 00 00 61 00", "90 00", "key B of sector 0 (readable in transport)"},
      {"FF B0 00 01 10", "69 86", "so it allows nothing"},
      {"FF 86 00 00 05 01 00 00 60 00", "90 00", "key A"},
      {"FF D6 00 00 10 " + kZero16, "69 86", "manufacturer block is read-only"},
      {"FF 86 00 00 05 01 00 0C 60 00", "90 00", "sector 3 has broken access bits"},
      {"FF B0 00 0C 10", "69 86", "blocked for good"},
  });
}

TEST(MifareClassic, PersonalisationAndSavedState) {
  MifareClassicCard::Personalisation factory;
  factory.pin.clear();
  MifareClassicCard fresh(factory);
  EXPECT_EQ(ToHex(fresh.Block(4)), ToHex(Bytes(16, 0x00))) << "as delivered: zero data";
  EXPECT_EQ(ToHex(fresh.Block(7)), "FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF");
  EXPECT_EQ(ToHex(fresh.Block(0)).substr(0, 17), "4D 46 31 4B 71 08") << "UID, BCC, SAK";

  MifareClassicCard::Personalisation enrolled;
  enrolled.credentialBlock = 8;
  enrolled.record = Hex("80 01 41 81 00 82 01 42");
  MifareClassicCard card(enrolled);
  EXPECT_EQ(ToHex(card.Block(8)), ToHex(Hex("80 01 41 81 00 82 01 42" + Repeat("00", 8))));
  EXPECT_EQ(ToHex(card.Block(11)).substr(0, 17), "31 32 33 34 35 36");
  MifareClassicCard::Personalisation longPin;
  longPin.pin = "1234567";
  EXPECT_THROW(MifareClassicCard{longPin}, std::invalid_argument);
  MifareClassicCard::Personalisation midSector;
  midSector.credentialBlock = 5;
  EXPECT_THROW(MifareClassicCard{midSector}, std::invalid_argument);

  RunSteps(card, {{LOAD(KEY_PIN), "90 00", ""}, {AUTH_A("08"), "90 00", ""}});
  const Bytes state = card.SaveState();
  MifareClassicCard other;
  std::string error;
  ASSERT_TRUE(other.LoadState(state, &error)) << error;
  EXPECT_EQ(ToHex(other.Block(8)), ToHex(card.Block(8)));
  EXPECT_EQ(other.AuthenticatedSector(), -1) << "authentication is not saved";
  RunSteps(other, {{"FF B0 00 08 10", "69 82", "nor the reader's keys"}});

  Bytes damaged = state;
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_FALSE(other.LoadState(damaged, &error));
  EXPECT_EQ(error, "card state damaged (checksum)");
  EXPECT_FALSE(other.LoadState(Bytes(state.begin(), state.end() - 5), &error));
  EXPECT_FALSE(other.LoadState(SicryptCard().SaveState(), &error));
  EXPECT_EQ(error, "not a card state (bad magic)");
}

}  // namespace
}  // namespace sim
