/*
 * Turns a card type number into a new card object by looking the number up in a table that pairs
 * each type with a factory function for its class.
 */
#include "card/card_objects.h"

#include <new>

#include "card/desfire_card.h"
#include "card/families.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/sicrypt_card.h"

namespace vornik {

namespace {

template <class Card>
std::unique_ptr<CSmartCard> Make(CReader* reader) {
  return std::unique_ptr<CSmartCard>(new (std::nothrow) Card(reader));
}

// The class of each logon family of kCardFamilies.
struct FamilyClass {
  BYTE type;
  std::unique_ptr<CSmartCard> (*make)(CReader*);
};
constexpr FamilyClass kFamilyClasses[] = {
    {kCardTypeSicrypt, &Make<CSicryptCard>},
    {kCardTypeMifare, &Make<CMifareCard>},
    {kCardTypeDesfire, &Make<CDESfireCard>},
    {kCardTypeQvba, &Make<CQVBACard>},
};

}  // namespace

std::unique_ptr<CSmartCard> MakeCardObject(BYTE cardType, CReader* reader) {
  if (!IsLogonFamily(cardType)) return nullptr;
  for (const FamilyClass& c : kFamilyClasses) {
    if (c.type == cardType) return c.make(reader);
  }
  // Reached only by a logon family without a row in kFamilyClasses; a new logon family needs a row
  // in both tables.
  return nullptr;
}

}  // namespace vornik
