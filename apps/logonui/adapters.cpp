#include "apps/logonui/adapters.h"

#include "sim/sicrypt_card.h"

namespace logonui {

std::function<bool(const SecretWString&, SecretWString*, std::string*)> PasswordUnprotector() {
  return [](const SecretWString& in, SecretWString* out, std::string*) {
    *out = in;
    return true;
  };
}

std::optional<ULONG> NegotiatePackage() { return std::nullopt; }

std::vector<std::pair<const wchar_t*, std::vector<uint8_t>>> EmulatorTypePaths() {
  return {
      {L"SICRYPT", std::vector<uint8_t>(sim::kSicryptCredentialPath.begin(),
                                        sim::kSicryptCredentialPath.end())},
  };
}

}  // namespace logonui
