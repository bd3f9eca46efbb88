// The logon packaging in the Windows build, run under Wine by scripts/run-tests.sh: the
// packed interactive logon and change-password request byte for byte, the qualified user
// name; the Negotiate lookup as far as Wine implements it.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "os/heap.h"
#include "platform/logon_packaging.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++g_failures;
}

}  // namespace

int main() {
  wchar_t domain[] = L"D";
  wchar_t user[] = L"u";
  wchar_t password[] = L"secret";
  KERB_INTERACTIVE_UNLOCK_LOGON logon;
  BYTE* buffer = nullptr;
  DWORD size = 0;
  HRESULT hr = vornik::KerbInteractiveUnlockLogonInit(domain, user, password, CPUS_LOGON, &logon);
  if (SUCCEEDED(hr)) hr = vornik::KerbInteractiveUnlockLogonPack(logon, &buffer, &size);
  static const BYTE kLogon[80] = {
      2, 0, 0, 0, 0, 0, 0, 0,  2, 0, 2, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0,
      2, 0, 2, 0, 0, 0, 0, 0, 66, 0, 0, 0, 0, 0, 0, 0, 12, 0, 12, 0, 0, 0, 0, 0,
      68, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'D', 0, 'u', 0, 's', 0, 'e', 0,
      'c', 0, 'r', 0, 'e', 0, 't', 0};
  Check(SUCCEEDED(hr) && size == 80 && std::memcmp(buffer, kLogon, 80) == 0,
        "KERB_INTERACTIVE_UNLOCK_LOGON: 80 bytes, offsets 64, 66, 68");
  CoTaskMemFree(buffer);

  wchar_t account[] = L"alice";
  wchar_t empty[] = L"";
  wchar_t fresh[] = L"n3w";
  KERB_CHANGEPASSWORD_REQUEST request;
  std::memset(&request, 0, sizeof(request));
  request.MessageType = KerbChangePasswordMessage;
  vornik::InitUnicodeStringFromWide(domain, &request.DomainName);
  vornik::InitUnicodeStringFromWide(account, &request.AccountName);
  vornik::InitUnicodeStringFromWide(empty, &request.OldPassword);
  vornik::InitUnicodeStringFromWide(fresh, &request.NewPassword);
  hr = vornik::KerbChangePasswordPack(request, &buffer, &size);
  Check(SUCCEEDED(hr) && size == 80 + 2 + 10 + 0 + 6 && buffer[0] == 7 && buffer[64] == 92 &&
            buffer[48] == 92 && buffer[72] == 0,
        "KERB_CHANGEPASSWORD_REQUEST: empty old password, new one at 80 + domain + account");
  CoTaskMemFree(buffer);

  PWSTR qualified = nullptr;
  hr = vornik::DomainUsernameStringAlloc(L"ABCD", L"user1", &qualified);
  Check(SUCCEEDED(hr) && std::wcscmp(qualified, L"ABCD\\user1") == 0, "DomainUsernameStringAlloc");
  HeapFree(GetProcessHeap(), 0, qualified);

  ULONG package = 0;
  hr = vornik::RetrieveNegotiateAuthPackage(&package);
  std::printf("info RetrieveNegotiateAuthPackage: 0x%08lx, package %lu\n",
              static_cast<unsigned long>(hr), static_cast<unsigned long>(package));
  // The credential protection is looked up at run time: where advapi32 lacks it (Wine 8)
  // the protection fails with ERROR_PROC_NOT_FOUND and the process goes on; where it is
  // there (Windows) the password comes back protected.
  const bool haveProtect =
      GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "CredProtectW") != nullptr;
  PWSTR copy = nullptr;
  hr = vornik::ProtectIfNecessaryAndCopyPassword(L"secret", CPUS_LOGON, &copy);
  Check(haveProtect ? SUCCEEDED(hr) && copy != nullptr && std::wcscmp(copy, L"secret") != 0
                    : hr == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) && copy == nullptr,
        haveProtect ? "ProtectIfNecessaryAndCopyPassword: protected"
                    : "ProtectIfNecessaryAndCopyPassword without CredProtectW: ERROR_PROC_NOT_FOUND");
  CoTaskMemFree(copy);
  BYTE packed[256];
  DWORD packedSize = sizeof packed;
  wchar_t packUser[] = L"D\\u";
  const BOOL packedOk = CredPackAuthenticationBufferW(0, packUser, password, packed, &packedSize);
  std::printf("info CredPackAuthenticationBufferW: %s, %lu bytes\n", packedOk ? "TRUE" : "FALSE",
              static_cast<unsigned long>(packedSize));

  std::printf("%d failed\n", g_failures);
  return g_failures;
}
