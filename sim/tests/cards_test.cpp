// Every emulated family: its ATR is well formed, the card database names it with its
// family key first, and one family's saved state is refused by every other.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <memory>
#include <string>

#include "os/card_database.h"
#include "sim/card.h"
#include "sim/scripted_card.h"

namespace sim {
namespace {

TEST(CardFamilies, AtrsAreInTheCardDatabaseUnderTheirFamilyKey) {
  const std::map<std::string, std::wstring> keys = {
      {"sicrypt", L"Infineon SICRYPT"}, {"mifare", L"MIFARE"}, {"desfire", L"DESfire"},
      {"qvba", L"QVBA"}, {"protos", L"PROTOS"}, {"easysam", L"EasySAM"}, {"idcos", L"idCOS"}};
  os::CardDatabase db;
  std::string error;
  ASSERT_TRUE(db.LoadFile(os::CardDatabasePath(), &error)) << error;
  ASSERT_EQ(CardFamilies().size(), keys.size());
  for (const std::string& family : CardFamilies()) {
    SCOPED_TRACE(family);
    std::unique_ptr<Card> card = MakeCard(family);
    ASSERT_NE(card, nullptr);
    const Bytes atr = card->Atr();
    EXPECT_EQ(os::AtrLength(atr.data(), atr.size()), atr.size()) << "ATR structure";
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    EXPECT_EQ(tck, 0) << "TCK: T0 to TCK XOR to zero";
    const std::vector<std::wstring> names = db.Match(atr.data(), atr.size());
    ASSERT_FALSE(names.empty()) << ToHex(atr);
    EXPECT_NE(names.front().find(keys.at(family)), std::wstring::npos);
  }
}

TEST(CardFamilies, StateOfOneFamilyIsRefusedByTheOthers) {
  for (const std::string& from : CardFamilies()) {
    const Bytes state = MakeCard(from)->SaveState();
    EXPECT_TRUE(MakeCard(from)->LoadState(state)) << from;
    for (const std::string& to : CardFamilies()) {
      if (to != from) {
        EXPECT_FALSE(MakeCard(to)->LoadState(state)) << from << " into " << to;
      }
    }
  }
}

// Commands with the classes and instructions the families know, random parameters and
// random lengths (also inconsistent ones), in random order: every one is answered with
// at least a status word, and the sanitizers see no stray access.
TEST(CardFamilies, RandomCommandsAlwaysGetAStatusWord) {
  std::mt19937 rng(20261218);
  const uint8_t classes[] = {0x00, 0x80, 0x90, 0xFF, 0x84, 0x01};
  const uint8_t instructions[] = {0xA4, 0xB0, 0xD6, 0x20, 0x24, 0xCA, 0x82, 0x86, 0x5A,
                                  0xAA, 0xAF, 0xBD, 0x3D, 0xC4, 0x60, 0x6A, 0x6F, 0xF5,
                                  0x45, 0x64, 0x50, 0xE6};
  for (const std::string& family : CardFamilies()) {
    std::unique_ptr<Card> card = MakeCard(family);
    for (int i = 0; i < 20000; ++i) {
      Bytes c = {classes[rng() % sizeof(classes)], instructions[rng() % sizeof(instructions)],
                 static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0),
                 static_cast<uint8_t>(rng() % 2 == 0 ? rng() % 16 : rng())};
      const size_t extra = rng() % 4 == 0 ? rng() % 300 : rng() % 40;
      for (size_t k = 0; k < extra; ++k) c.push_back(static_cast<uint8_t>(rng()));
      if (extra > 0 && rng() % 2 == 0) c[4] = static_cast<uint8_t>(extra - 1);  // consistent Lc
      if (rng() % 500 == 0) card->Reset();
      ASSERT_GE(card->Transmit(c).size(), 2u) << family << " " << ToHex(c);
    }
  }
}

}  // namespace
}  // namespace sim
