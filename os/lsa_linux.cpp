// The LSA connection, the package lookup and the credential services here (os/lsa.h has
// what each does).
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/wipe.h"
#include "os/codepage.h"
#include "os/kernel_object.h"
#include "os/lsa.h"
#include "os/protect.h"

namespace {

// The failure FailNextCredPack asked for.
struct PackFailure {
  DWORD error;
  DWORD reportedSize;
};
class PendingPackFailure {
 public:
  std::optional<PackFailure> exchange(std::optional<PackFailure> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(next, failure_);
    return next;
  }

 private:
  std::mutex mutex_;
  std::optional<PackFailure> failure_;
};
PendingPackFailure g_packFailure;

class LsaConnection : public os::KernelObject {};

constexpr wchar_t kProtectedMark[] = L"@@VP";
constexpr size_t kMarkLength = 4;

bool IsLsaConnection(HANDLE h) {
  return dynamic_cast<LsaConnection*>(os::LookupHandle(h).get()) != nullptr;
}

// The blob's digits after the mark, as CredProtectW writes them.
constexpr HexForm kBlobDigits{.separators = "", .upperOnly = true};

// The protected text's blob: false when the text is not one of ours.
bool ParseProtected(const wchar_t* text, size_t length, std::vector<BYTE>* blob) {
  if (length < kMarkLength || std::wmemcmp(text, kProtectedMark, kMarkLength) != 0) return false;
  const std::wstring_view digits(text + kMarkLength, length - kMarkLength);
  if (digits.empty()) return false;
  if (blob == nullptr) {
    size_t count = 0;
    return DecodeHex(digits, kBlobDigits, nullptr, 0, &count);
  }
  return ParseHexBytes(digits, kBlobDigits, blob);
}

// The characters of text up to its terminator or `limit`.
size_t BoundedLength(const wchar_t* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != L'\0') ++n;
  return n;
}

}  // namespace

NTSTATUS LsaConnectUntrusted(PHANDLE LsaHandle) {
  if (LsaHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *LsaHandle = nullptr;
  HANDLE h = os::InsertHandle(std::make_shared<LsaConnection>());
  if (h == nullptr) return STATUS_NO_MEMORY;
  *LsaHandle = h;
  return STATUS_SUCCESS;
}

NTSTATUS LsaLookupAuthenticationPackage(HANDLE LsaHandle, PLSA_STRING PackageName,
                                        PULONG AuthenticationPackage) {
  if (!IsLsaConnection(LsaHandle)) return STATUS_INVALID_HANDLE;
  if (PackageName == nullptr || AuthenticationPackage == nullptr ||
      (PackageName->Buffer == nullptr && PackageName->Length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  static const char kNegotiate[] = "Negotiate";
  const size_t n = PackageName->Length;
  if (n > 127) return STATUS_NAME_TOO_LONG;
  if (n == sizeof(kNegotiate) - 1) {
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) {
      char c = PackageName->Buffer[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      char k = kNegotiate[i];
      if (k >= 'a' && k <= 'z') k = static_cast<char>(k - 'a' + 'A');
      same = c == k;
    }
    if (same) {
      *AuthenticationPackage = os::kNegotiatePackageNumber;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NO_SUCH_PACKAGE;
}

NTSTATUS LsaDeregisterLogonProcess(HANDLE LsaHandle) {
  if (!IsLsaConnection(LsaHandle)) return STATUS_INVALID_HANDLE;
  os::RemoveHandle(LsaHandle);
  return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS Status) {
  switch (static_cast<uint32_t>(Status)) {
    case 0x00000000u: return ERROR_SUCCESS;
    case 0xC0000008u: return ERROR_INVALID_HANDLE;
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC0000017u: return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC00000FEu: return 1364;  // ERROR_NO_SUCH_PACKAGE
    default: return 317;            // ERROR_MR_MID_NOT_FOUND
  }
}

BOOL CredProtectW(BOOL /*fAsSelf*/, LPWSTR pszCredentials, DWORD cchCredentials,
                  LPWSTR pszProtectedCredentials, DWORD* pcchMaxChars,
                  CRED_PROTECTION_TYPE* ProtectionType) {
  if (pszCredentials == nullptr || pcchMaxChars == nullptr || cchCredentials == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring_view text(pszCredentials, cchCredentials);
  os::SecretBytes plain(os::Utf16LeSize(text));
  os::EncodeUtf16Le(text, plain.data());
  std::vector<BYTE> blob;
  const os::ProtectStatus ps = os::Protection().Protect(plain, blob);
  if (!ps.ok()) {
    SetLastError(ps.code);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(kMarkLength + 2 * blob.size() + 1);
  if (pszProtectedCredentials == nullptr || *pcchMaxChars < needed) {
    *pcchMaxChars = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wchar_t* out = pszProtectedCredentials;
  std::wmemcpy(out, kProtectedMark, kMarkLength);
  out += kMarkLength;
  for (BYTE b : blob) out = WriteHexByte(out, b);
  *out = L'\0';
  *pcchMaxChars = needed;
  if (ProtectionType != nullptr) *ProtectionType = CredUserProtection;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CredUnprotectW(BOOL /*fAsSelf*/, LPWSTR pszProtectedCredentials, DWORD cchProtectedCredentials,
                    LPWSTR pszCredentials, DWORD* pcchMaxChars) {
  if (pszProtectedCredentials == nullptr || pcchMaxChars == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t length = BoundedLength(pszProtectedCredentials, cchProtectedCredentials);
  std::vector<BYTE> blob;
  if (!ParseProtected(pszProtectedCredentials, length, &blob)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  os::SecretBytes plain;
  const os::ProtectStatus ps = os::Protection().Unprotect(blob, plain);
  if (!ps.ok() || plain.size() % 2 != 0) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::wstring text = os::DecodeUtf16Le(plain.data(), plain.size());
  const bool terminated = !text.empty() && text.back() == L'\0';
  const DWORD needed = static_cast<DWORD>(text.size() + (terminated ? 0 : 1));
  BOOL ok = TRUE;
  if (pszCredentials == nullptr || *pcchMaxChars < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    ok = FALSE;
  } else {
    std::wmemcpy(pszCredentials, text.data(), text.size());
    if (!terminated) pszCredentials[text.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
  }
  *pcchMaxChars = needed;
  WipeText(text);
  return ok;
}

BOOL CredIsProtectedW(LPWSTR pszProtectedCredentials, CRED_PROTECTION_TYPE* pProtectionType) {
  if (pszProtectedCredentials == nullptr || pProtectionType == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t length = std::wcslen(pszProtectedCredentials);
  *pProtectionType =
      ParseProtected(pszProtectedCredentials, length, nullptr) ? CredUserProtection : CredUnprotected;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CredPackAuthenticationBufferW(DWORD dwFlags, LPWSTR pszUserName, LPWSTR pszPassword,
                                   PBYTE pPackedCredentials, DWORD* pcbPackedCredentials) {
  if (pszUserName == nullptr || pszPassword == nullptr || pcbPackedCredentials == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((dwFlags & ~CRED_PACK_WOW_BUFFER) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const bool wow = (dwFlags & CRED_PACK_WOW_BUFFER) != 0;
  const std::wstring_view user(pszUserName);
  const std::wstring_view password(pszPassword);
  const size_t userBytes = os::Utf16LeSize(user);
  const size_t passwordBytes = os::Utf16LeSize(password);
  if (userBytes > 0xFFFE || passwordBytes > 0xFFFE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // KERB_INTERACTIVE_LOGON: MessageType, then LogonDomainName, UserName, Password as
  // UNICODE_STRINGs (Length, MaximumLength, [4 bytes padding,] offset).
  const size_t stringSize = wow ? 8 : 16;
  const size_t header = wow ? 4 + 3 * stringSize : 8 + 3 * stringSize;
  const size_t total = header + userBytes + passwordBytes;
  if (pPackedCredentials == nullptr || *pcbPackedCredentials < total) {
    *pcbPackedCredentials = static_cast<DWORD>(total);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  BYTE* b = pPackedCredentials;
  std::memset(b, 0, header);
  auto put16 = [](BYTE* p, size_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
  };
  auto putOffset = [&](BYTE* p, size_t v) {
    for (size_t i = 0; i < (wow ? 4u : 8u); ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
  };
  b[0] = 2;  // KerbInteractiveLogon
  const size_t first = wow ? 4 : 8;
  const size_t lengths[3] = {0, userBytes, passwordBytes};
  size_t offset = header;
  for (int i = 0; i < 3; ++i) {
    BYTE* s = b + first + i * stringSize;
    put16(s, lengths[i]);
    put16(s + 2, lengths[i]);
    putOffset(s + (wow ? 4 : 8), offset);
    offset += lengths[i];
  }
  os::EncodeUtf16Le(user, b + header);
  os::EncodeUtf16Le(password, b + header + userBytes);
  if (const std::optional<PackFailure> failure = g_packFailure.exchange(std::nullopt)) {
    *pcbPackedCredentials = failure->reportedSize;
    SetLastError(failure->error);
    return FALSE;
  }
  *pcbPackedCredentials = static_cast<DWORD>(total);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void os::FailNextCredPack(DWORD error, DWORD reportedSize) {
  g_packFailure.exchange(PackFailure{error, reportedSize});
}
