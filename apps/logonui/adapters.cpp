/*
 * Wraps two jobs of the platform's security calls for the logon host: turning a protected password
 * back into plain text, and finding the number of the Negotiate package.
 */
#include "apps/logonui/adapters.h"

#include <cstring>
#include <vector>

#include "os/lsa.h"
#include "os/protect.h"

namespace logonui {

std::function<bool(const SecretWString&, SecretWString*, std::string*)> PasswordUnprotector() {
  return [](const SecretWString& in, SecretWString* out, std::string* error) {
    // The credential calls take a writable pointer, so they work on a copy of in.
    SecretWString text = in;
    CRED_PROTECTION_TYPE type = CredUnprotected;
    if (in.empty() || !CredIsProtectedW(text.data(), &type) || type == CredUnprotected) {
      *out = in;
      return true;
    }
    DWORD size = 0;
    // Called without a buffer first, so that it leaves the length needed in size; the + 1 counts
    // the terminator.
    CredUnprotectW(FALSE, text.data(), static_cast<DWORD>(text.size() + 1), nullptr, &size);
    if (size == 0 || size > 4096) {
      *error = "CredUnprotectW gives no size";
      return false;
    }
    std::vector<wchar_t, os::WipingAllocator<wchar_t>> plain(size, L'\0');
    if (!CredUnprotectW(FALSE, text.data(), static_cast<DWORD>(text.size() + 1), plain.data(),
                        &size)) {
      *error = "CredUnprotectW failed with error " + std::to_string(GetLastError());
      return false;
    }
    out->assign(plain.data());
    return true;
  };
}

std::optional<ULONG> NegotiatePackage() {
  HANDLE lsa = nullptr;
  if (LsaConnectUntrusted(&lsa) != STATUS_SUCCESS) return std::nullopt;
  char name[] = "Negotiate";
  // Length leaves out the terminator and MaximumLength includes it: 9 and 10 here.
  LSA_STRING s{static_cast<USHORT>(std::strlen(name)), static_cast<USHORT>(sizeof name), name};
  ULONG package = 0;
  NTSTATUS st = LsaLookupAuthenticationPackage(lsa, &s, &package);
  LsaDeregisterLogonProcess(lsa);
  if (st != STATUS_SUCCESS) return std::nullopt;
  return package;
}

}  // namespace logonui
