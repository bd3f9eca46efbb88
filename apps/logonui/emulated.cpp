// The emulated cards of --sim: a new card of a family, enrolled for an account when asked
// (its credential area holds the record that card/record.h encodes for the card's ATR and
// identifier, as an enrollment station writes it), and the provider's type-path settings
// that point at where each emulator keeps the record.
#include <stdexcept>

#include "apps/logonui/adapters.h"
#include "apps/logonui/session.h"
#include "card/record.h"
#include "os/codepage.h"
#include "sim/card.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/sicrypt_card.h"

namespace logonui {

namespace {

bool Encode(uint8_t type, const sim::Bytes& atr, const uint8_t* cardId, const std::string& domain,
            const std::string& user, const SecretString& password, sim::Bytes* area,
            std::string* error) {
  // The card holds ANSI strings (the system code page).
  std::string u = os::WideToMultiByte(CP_ACP, FromUtf8(user));
  std::string d = os::WideToMultiByte(CP_ACP, FromUtf8(domain));
  std::wstring wide = FromUtf8(std::string(password.begin(), password.end()));
  SecretString p;
  {
    std::string ansi = os::WideToMultiByte(CP_ACP, wide);
    p.assign(ansi.begin(), ansi.end());
    WipeText(ansi);
    WipeText(wide);
  }
  area->assign(vornik::CredentialAreaSize(type), 0x00);
  auto r = vornik::EncodeRecord(atr.data(), atr.size(), cardId, vornik::kCardIdSize, u.c_str(),
                                d.c_str(), p.c_str(), area->data(), area->size());
  if (r == vornik::RecordResult::kOk) return true;
  *error = r == vornik::RecordResult::kTooLarge
               ? "the account does not fit the card's credential area"
               : "the account cannot be written into a card record";
  return false;
}

}  // namespace

std::string DefaultPin(const std::string& family) {
  if (family == "mifare") return sim::MifareClassicCard::Personalisation{}.pin;
  if (family == "desfire") return sim::DesfireCard::Personalisation{}.pin;
  if (family == "qvba") return sim::JcopCard::Personalisation{}.pin;
  return sim::SicryptCard::Personalisation{}.pin;
}

std::unique_ptr<sim::Card> MakeEmulatedCard(const std::string& family, bool enroll,
                                            const std::string& domain, const std::string& user,
                                            const SecretString& password, std::string* error) {
  sim::Bytes area;
  try {
    if (family == "sicrypt") {
      sim::SicryptCard::Personalisation p;
      auto card = std::make_unique<sim::SicryptCard>(p);
      if (enroll) {
        if (!Encode(vornik::kCardTypeSicrypt, sim::SicryptCard::DefaultAtr(), p.identifier.data(),
                    domain, user, password, &area, error)) {
          return nullptr;
        }
        card->SetFileContent(p.credentialPath, area);
      }
      return card;
    }
    if (family == "mifare") {
      sim::MifareClassicCard::Personalisation p;
      if (enroll) {
        uint8_t id[vornik::kCardIdSize];
        vornik::MifareCardId(p.uid.data(), id);
        if (!Encode(vornik::kCardTypeMifare, sim::MifareClassicCard::DefaultAtr(), id, domain, user,
                    password, &area, error)) {
          return nullptr;
        }
        p.record = area;
      }
      return std::make_unique<sim::MifareClassicCard>(p);
    }
    if (family == "desfire") {
      sim::DesfireCard::Personalisation p;
      if (enroll) {
        uint8_t id[vornik::kCardIdSize];
        vornik::DesfireCardId(p.uid.data(), id);
        if (!Encode(vornik::kCardTypeDesfire, sim::DesfireCard::DefaultAtr(), id, domain, user,
                    password, &area, error)) {
          return nullptr;
        }
        p.record = area;
      }
      return std::make_unique<sim::DesfireCard>(p);
    }
    if (family == "qvba") {
      sim::JcopCard::Personalisation p;
      if (enroll) {
        if (!Encode(vornik::kCardTypeQvba, sim::JcopCard::DefaultAtr(), p.identifier.data(),
                    domain, user, password, &area, error)) {
          return nullptr;
        }
        p.record = area;
      }
      return std::make_unique<sim::JcopCard>(p);
    }
  } catch (const std::exception& e) {
    *error = std::string("the emulated card refuses its personalisation: ") + e.what();
    return nullptr;
  }
  *error = "no emulator of the " + family + " family";
  return nullptr;
}

std::vector<std::pair<const wchar_t*, std::vector<uint8_t>>> EmulatorTypePaths() {
  const uint8_t block = sim::MifareClassicCard::kDefaultCredentialBlock;
  return {
      {L"SICRYPT", sim::SicryptCard::Personalisation{}.credentialPath},
      {L"MIFARE", {0x00, block}},
      {L"DESfire", sim::DesfireCard::kDefaultAid},
      {L"JCOP", sim::QvbaApplet::kDefaultAid},
  };
}

}  // namespace logonui
