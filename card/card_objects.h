// The card object of a logon family (card/families.h): one class per family, made here
// from the family's type number.
#pragma once

#include <memory>

#include "base/wintypes.h"

namespace vornik {

class CReader;
class CSmartCard;

// A new card object of the family on reader; nullptr for a type that is not a logon
// family (PROTOS, idCOS, kCardTypeNone, any other number) and when there is no memory
// (nothing is thrown).
std::unique_ptr<CSmartCard> MakeCardObject(BYTE cardType, CReader* reader);

}  // namespace vornik
