// The card families the emulators know, by the short names that vornik-vicc and the tests
// use.
#include "sim/card.h"
#include "sim/sicrypt_card.h"

namespace sim {

std::unique_ptr<Card> MakeCard(const std::string& family) {
  if (family == "sicrypt") return std::make_unique<SicryptCard>();
  return nullptr;
}

std::vector<std::string> CardFamilies() { return {"sicrypt"}; }

}  // namespace sim
