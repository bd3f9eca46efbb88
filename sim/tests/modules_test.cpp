// The secure access module emulators on their own: the Protos PIN and key rules, the
// EasySAM/idCOS key files, GET RESPONSE and refusals; the SICRYPT card's counter and
// authentication refusals.
#include <gtest/gtest.h>

#include "sim/protos.h"
#include "sim/secure_module.h"
#include "sim/sicrypt_card.h"
#include "sim/tests/emulator_steps.h"

namespace sim {
namespace {

using steps::Repeat;
using steps::RunSteps;

TEST(ProtosModule, PinTriesKeysAndRefusals) {
  ProtosModule module;
  const std::string key = "90 C4 00 00 12 00 01 " + Repeat("00", 16);
  RunSteps(module, {
      {key, "69 82", "no key before the PIN"},
      {"00 20 00 01 00", "63 C3", "tries left"},
      {"00 20 00 01 08 30 30 30 30 30 30 30 30", "63 C2", "wrong PIN"},
      {"00 20 00 02 08 31 32 33 34 35 36 37 38", "6A 88", "unknown reference"},
      {"00 20 00 01 04 31 32 33 34", "67 00", "not a PIN block"},
      {"00 20 00 01 08 31 32 33 34 35 36 37 38", "90 00", "right PIN"},
      {"00 20 00 01 00", "90 00", "verified"},
      {"90 C4 00 00 05 00 01 11 22 33", "67 00", "a key of 3 bytes"},
      {key, "90 00", "load"},
      {"90 70 00 00 04 90 02 00 02", "6A 88", "no such slot"},
      {"90 76 00 00 16 90 02 00 01 92 10 " + Repeat("AB", 16), "90 00", "new attributes"},
      {"90 70 00 00 04 90 02 00 01", Repeat("AB", 16) + "90 00", "read back"},
      {"90 0C 00 00 0E 90 02 00 01 94 08 " + Repeat("00", 8), "69 85", "step 2 without step 1"},
      {"90 0A 00 00 0F 90 02 00 01 94 09 " + Repeat("00", 9), "6A 80", "a challenge of 9 bytes"},
      {"90 0A 00 00 0E 90 02 00 01 94 07 " + Repeat("00", 8), "6A 80", "malformed element"},
      {"90 AC 00 00", "90 00", "reset"},
      {key, "69 82", "the reset forgets the PIN"},
      {"00 24 00 01 12 08 31 32 33 34 35 36 37 38 08 FF FF FF FF FF FF FF FF", "6A 80", "an empty new PIN"},
      {"00 22 00 01 12 08 30 30 30 30 30 30 30 30 08 31 FF FF FF FF FF FF FF", "63 00", "wrong unblocking code"},
      {"00 A4 08 04 02 3F 01", "6A 82", "no such file"},
      {"80 84 00 00 08", "6E 00", "unknown class"},
  });
  for (int i = 0; i < 3; ++i) module.Transmit(Hex("00 20 00 01 08 30 30 30 30 30 30 30 30"));
  RunSteps(module, {
      {"00 20 00 01 08 31 32 33 34 35 36 37 38", "69 83", "blocked"},
      {"00 22 00 01 12 08 38 37 36 35 34 33 32 31 08 34 37 31 31 FF FF FF FF", "90 00", "unblocked"},
      {"00 20 00 01 08 34 37 31 31 FF FF FF FF", "90 00", "the new PIN"},
  });
}

TEST(SecureModuleCard, KeyFilesGetResponseAndRefusals) {
  SecureModuleCard::Personalisation p;
  p.variant = SecureModuleCard::Variant::kIdCos;
  p.serial = Hex("00 01 02 03 04 05 06 07 08 09");
  p.plainKeyFiles = false;
  SecureModuleCard module(p);
  RunSteps(module, {
      {"00 A4 08 00 02 2F E2", "61 10", "the FCI waits"},
      {"00 C0 00 00 05", "6C 10", "a wrong length"},
      {"00 C0 00 00 10", "6F 0E 82 01 01 83 02 2F E2 80 02 00 0A 8A 01 05 90 00", "GET RESPONSE"},
      {"00 C0 00 00 10", "69 85", "nothing waits any more"},
      {"00 A4 08 00 02 2F E3", "6A 82", "no such file"},
      {"00 B0 00 00 0A", "00 01 02 03 04 05 06 07 08 09 90 00", "the serial number"},
      {"00 D8 00 01 13 " + Repeat("00", 19), "69 82", "plain key files refused here"},
      {"00 D8 00 01 1B " + Repeat("00", 27), "69 88", "a wrong MAC"},
      {"00 D8 00 10 13 " + Repeat("00", 19), "6A 86", "slot 16"},
      {"00 69 00 01 02", "6A 88", "no key in the slot"},
      {"00 82 01 01 10 " + Repeat("00", 16), "6A 88", "no key to authenticate with"},
      {"00 9E 00 00", "90 00", "reset"},
  });
}

TEST(SicryptCard, CounterAndAuthenticationRefusals) {
  SicryptCard card;
  RunSteps(card, {
      {"00 B2 01 04 04", "69 81", "no current EF"},
      {"00 82 00 01 08 " + Repeat("00", 8), "69 85", "no challenge"},
      {"00 82 00 02 08 " + Repeat("00", 8), "6A 88", "no such key"},
      {"00 A4 08 04 02 00 11", "90 00", "the key file"},
      {"00 B0 00 00 10", "69 85", "never readable"},
      {"00 A4 08 04 02 00 10", "90 00", "the counter"},
      {"00 B2 01 04 04", "00 00 00 64 90 00", "100"},
      {"90 30 01 04 04 00 00 00 65", "69 85", "not below zero"},
      {"90 30 01 04 04 00 00 00 64", "00 00 00 00 90 00", "down to zero"},
  });
}

// A Protos state as the emulator has written it since its state has had a version 1:
// after one wrong PIN, max tries 03 and tries left 02 before the slot count. It loads with
// the counter it holds and is written again byte for byte.
TEST(ModuleStates, ASavedRetryCounterLoadsAsItWasWritten) {
  const Bytes saved = Hex(
      "56 43 41 52 44 53 54 00 06 70 72 6F 74 6F 73 00 01 08 50 52 4F 00 00 00 00 01 08 31 32 "
      "33 34 35 36 37 38 08 38 37 36 35 34 33 32 31 03 02 00 02 55 61 96");
  ProtosModule protos;
  std::string error;
  ASSERT_TRUE(protos.LoadState(saved, &error)) << error;
  EXPECT_EQ(protos.PinTriesLeft(), 2);
  EXPECT_EQ(protos.SaveState(), saved);
  RunSteps(protos, {{"00 20 00 01", "63 C2", "two tries left"},
                    {"00 20 00 01 08 39 39 39 39 39 39 39 39", "63 C1", "a wrong PIN costs one"},
                    {"00 20 00 01 08 31 32 33 34 35 36 37 38", "90 00", "the right one"},
                    {"00 20 00 01", "90 00", "verified"}});
  ProtosModule fresh;
  fresh.Transmit(Hex("00 20 00 01 08 39 39 39 39 39 39 39 39"));
  EXPECT_EQ(fresh.SaveState(), saved);
}

TEST(ModuleStates, KeysSurviveASavedState) {
  ProtosModule protos;
  ASSERT_TRUE(protos.SetKey(0x0102, Bytes(16, 0x5A)));
  protos.Transmit(Hex("00 20 00 01 08 30 30 30 30 30 30 30 30"));
  ProtosModule reloaded;
  std::string error;
  ASSERT_TRUE(reloaded.LoadState(protos.SaveState(), &error)) << error;
  EXPECT_EQ(reloaded.PinTriesLeft(), 2);
  EXPECT_TRUE(reloaded.Attributes(0x0102).has_value());
  Bytes damaged = protos.SaveState();
  damaged[12] ^= 0x01;
  EXPECT_FALSE(reloaded.LoadState(damaged, &error));

  SecureModuleCard module(SecureModuleCard::Personalisation{});
  RunSteps(module, {{"00 D8 00 03 13 01 01 01 " + Repeat("22", 16), "90 00", "plain key file"}});
  SecureModuleCard again(SecureModuleCard::Personalisation{});
  ASSERT_TRUE(again.LoadState(module.SaveState(), &error)) << error;
  ASSERT_TRUE(again.Key(3).has_value());
  EXPECT_EQ(again.Key(3)->at(0), 0x22);
  RunSteps(again, {{"00 A4 08 00 02 4B 03", "90 00", "the key's file"},
                   {"00 B0 00 00 10", "69 85", "never readable"}});
}

}  // namespace
}  // namespace sim
