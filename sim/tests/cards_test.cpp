// Every emulated family: its ATR is well formed, the card database names it with its
// family key first, and one family's saved state is refused by every other.
#include <gtest/gtest.h>

#include <map>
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
      {"qvba", L"QVBA"}};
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

}  // namespace
}  // namespace sim
