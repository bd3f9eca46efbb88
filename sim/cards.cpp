// The card families the emulators know, by the short names that vornik-vicc and the tests
// use.
#include "sim/card.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/sicrypt_card.h"

namespace sim {

std::unique_ptr<Card> MakeCard(const std::string& family) {
  if (family == "sicrypt") return std::make_unique<SicryptCard>();
  if (family == "mifare") return std::make_unique<MifareClassicCard>();
  if (family == "desfire") return std::make_unique<DesfireCard>();
  if (family == "qvba") return std::make_unique<JcopCard>();
  return nullptr;
}

std::vector<std::string> CardFamilies() { return {"sicrypt", "mifare", "desfire", "qvba"}; }

}  // namespace sim
