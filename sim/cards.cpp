// The card families the emulators know, by the short names that vornik-vicc and the tests
// use.
#include "sim/card.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/protos.h"
#include "sim/secure_module.h"
#include "sim/sicrypt_card.h"

namespace sim {

std::unique_ptr<Card> MakeCard(const std::string& family) {
  if (family == "sicrypt") return std::make_unique<SicryptCard>();
  if (family == "mifare") return std::make_unique<MifareClassicCard>();
  if (family == "desfire") return std::make_unique<DesfireCard>();
  if (family == "qvba") return std::make_unique<JcopCard>();
  if (family == "protos") return std::make_unique<ProtosModule>();
  if (family == "easysam" || family == "idcos") {
    SecureModuleCard::Personalisation p;
    if (family == "idcos") {
      p.variant = SecureModuleCard::Variant::kIdCos;
      p.serial = {0x69, 0x64, 0x43, 0x4F, 0x53, 0x00, 0x00, 0x00, 0x00, 0x01};
    }
    return std::make_unique<SecureModuleCard>(p);
  }
  return nullptr;
}

std::vector<std::string> CardFamilies() { return {"sicrypt", "mifare", "desfire", "qvba", "protos", "easysam", "idcos"};
}

}  // namespace sim
