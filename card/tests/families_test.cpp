// The family table against what reads it: detection by card name, the card objects and
// the credential area sizes.
#include <gtest/gtest.h>

#include "card/card_objects.h"
#include "card/families.h"
#include "card/record.h"
#include "card/smart_card.h"

namespace vornik {
namespace {

TEST(CardFamilies, EveryRowIsDetectedAndMadeAsItSays) {
  for (const CardFamily& f : kCardFamilies) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(FamilyOfType(f.type), &f);
    EXPECT_EQ(CredentialAreaSize(f.type), f.areaSize);
    for (const CardNameKey& k : f.keys) {
      if (k.key == nullptr) break;
      EXPECT_EQ(CardTypeOfName(k.key), f.type) << k.logLine;
    }
    std::unique_ptr<CSmartCard> card = MakeCardObject(f.type, nullptr);
    EXPECT_EQ(card != nullptr, f.areaSize != 0);
    EXPECT_EQ(IsLogonFamily(f.type), f.areaSize != 0);
  }
  for (BYTE type : {BYTE{0}, BYTE{7}, kCardTypeNone}) {
    EXPECT_EQ(FamilyOfType(type), nullptr);
    EXPECT_EQ(MakeCardObject(type, nullptr), nullptr);
    EXPECT_STREQ(FamilyNameOfType(type), "unknown");
    EXPECT_STREQ(PathValueOfType(type), L"");
  }
}

}  // namespace
}  // namespace vornik
