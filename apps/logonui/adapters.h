// What the host needs from the platform layer and the emulators, in one place: the
// credential protection that a tile applies to a password (reversed here, as the Local
// Security Authority does), the Negotiate package number, and the settings and
// enrollment of the emulated cards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/logonui/authority.h"

namespace logonui {

// CredUnprotectW of a password that CredIsProtectedW reports protected; others as they are.
std::function<bool(const SecretWString&, SecretWString*, std::string*)> PasswordUnprotector();
// The number LsaLookupAuthenticationPackage gives for "Negotiate"; nullopt when unknown.
std::optional<ULONG> NegotiatePackage();
// The type-path settings (value name, bytes) under which the provider finds the record on
// each emulated family.
std::vector<std::pair<const wchar_t*, std::vector<uint8_t>>> EmulatorTypePaths();

}  // namespace logonui
