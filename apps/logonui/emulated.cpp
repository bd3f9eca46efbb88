// Enrolling an emulated card for the demo account: the record is written with the card's
// own commands, as an enrollment station would write it.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "apps/logonui/session.h"
#include "card/record.h"
#include "sim/card.h"
#include "sim/sicrypt_card.h"

namespace logonui {

namespace {

bool Ok(const sim::Bytes& r) { return r.size() >= 2 && r[r.size() - 2] == 0x90 && r.back() == 0; }

// A command of a header and data, filled by index: GCC 12 (-O2 with ThreadSanitizer, -O3)
// takes inserts behind an initializer list for overflows.
sim::Bytes Command(std::initializer_list<uint8_t> header, const uint8_t* data, size_t length) {
  sim::Bytes c(header.size() + length);
  std::copy(header.begin(), header.end(), c.begin());
  std::copy(data, data + length, c.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return c;
}

bool EnrollSicrypt(sim::Card& card, const std::string& domain, const std::string& user,
                   const SecretString& password, std::string* error) {
  card.Reset();
  // The identifier: identification file 0003, bytes 2-9.
  auto sel = card.Transmit({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x03});
  auto id = card.Transmit({0x00, 0xB0, 0x00, 0x02, 0x08});
  if (!Ok(sel) || !Ok(id) || id.size() != 10) {
    *error = "the emulated SICRYPT card does not give its identifier";
    return false;
  }
  sim::Bytes atr = card.Atr();
  uint8_t area[vornik::kCredentialAreaSicrypt] = {};
  auto rc = vornik::EncodeRecord(atr.data(), atr.size(), id.data(), 8, user.c_str(),
                                 domain.c_str(), password.c_str(), area, sizeof area);
  if (rc != vornik::RecordResult::kOk) {
    *error = "the account does not fit the card's record";
    return false;
  }
  sim::Bytes select =
      Command({0x00, 0xA4, 0x08, 0x0C, static_cast<uint8_t>(sim::kSicryptCredentialPath.size())},
              sim::kSicryptCredentialPath.data(), sim::kSicryptCredentialPath.size());
  auto pin = sim::SicryptCard::PinBlock(DefaultPin("sicrypt"));
  sim::Bytes verify =
      Command({0x00, 0x20, 0x00, sim::SicryptCard::kPinReference, 0x08}, pin.data(), pin.size());
  sim::Bytes update =
      Command({0x00, 0xD6, 0x00, 0x00, static_cast<uint8_t>(sizeof area)}, area, sizeof area);
  bool ok = Ok(card.Transmit(select)) && Ok(card.Transmit(verify)) && Ok(card.Transmit(update));
  std::memset(area, 0, sizeof area);
  std::fill(verify.begin(), verify.end(), 0);
  std::fill(update.begin(), update.end(), 0);
  card.Reset();
  if (!ok) *error = "the emulated SICRYPT card refused the enrollment";
  return ok;
}

}  // namespace

std::string DefaultPin(const std::string& family) {
  if (family == "sicrypt") return "12345678";
  return "12345678";
}

bool EnrollEmulatedCard(sim::Card& card, const std::string& family, const std::string& domain,
                        const std::string& user, const SecretString& password,
                        std::string* error) {
  if (family == "sicrypt") return EnrollSicrypt(card, domain, user, password, error);
  *error = "enrolling an emulated " + family + " card is not supported yet";
  return false;
}

}  // namespace logonui
