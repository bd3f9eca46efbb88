// Logon packaging: the Kerberos buffers, password protection, the qualified user name, the
// Negotiate package number and the field-descriptor copies.
#include "platform/logon_packaging.h"

#include <cstring>
#include <cwchar>
#include <string_view>

#include "os/codepage.h"
#include "os/heap.h"
#include "os/protect.h"
#include "platform/log.h"

namespace vornik {

namespace {

constexpr HRESULT kArithmeticOverflow = static_cast<HRESULT>(0x80070216L);
constexpr size_t kLogonHeader = 64;
constexpr size_t kChangePasswordHeader = 80;

void Put16(BYTE* p, unsigned v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void Put32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void Put64(BYTE* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Writes the text of s (its first Length UTF-16 bytes) at out, as UTF-16LE. Characters are
// taken from s.Buffer until Length bytes are written; a string whose Buffer runs out (a
// terminator) before that is written zero-padded.
void EncodeCounted(const UNICODE_STRING& s, BYTE* out) {
  size_t done = 0;
  const size_t length = s.Length;
  for (size_t i = 0; done < length && s.Buffer != nullptr && s.Buffer[i] != L'\0'; ++i) {
    BYTE unit[4];
    const size_t n = os::EncodeUtf16Le(std::wstring_view(&s.Buffer[i], 1), unit);
    if (done + n > length) break;
    std::memcpy(out + done, unit, n);
    done += n;
  }
  if (done < length) std::memset(out + done, 0, length - done);
}

// One 16-byte counted string of a packed buffer: Length, MaximumLength = Length, padding,
// the offset of its text.
void PutCounted(BYTE* at, const UNICODE_STRING& s, size_t offset) {
  Put16(at, s.Length);
  Put16(at + 2, s.Length);
  Put32(at + 4, 0);
  Put64(at + 8, offset);
}

HRESULT DupString(PCWSTR text, PWSTR* copy) {
  return SHStrDupW(text, copy);
}

}  // namespace

HRESULT InitUnicodeStringFromWide(PWSTR text, UNICODE_STRING* counted) {
  if (text == nullptr || counted == nullptr) return E_INVALIDARG;
  const size_t chars = wcsnlen(text, 65535);
  if (chars == 65535) return E_INVALIDARG;  // no terminator within the limit
  const size_t bytes = os::Utf16LeSize(std::wstring_view(text, chars));
  if (bytes > 0xFFFF) {
    counted->Length = 0xFFFF;
    counted->MaximumLength = 0xFFFF;
    counted->Buffer = text;
    return kArithmeticOverflow;
  }
  counted->Length = static_cast<USHORT>(bytes);
  counted->MaximumLength = counted->Length;
  counted->Buffer = text;
  return S_OK;
}

HRESULT LsaInitString(PSTRING counted, PCSTR text) {
  if (counted == nullptr || text == nullptr) {
    WriteLog("StringCchLengthA failed!");
    return E_INVALIDARG;
  }
  const size_t length = strnlen(text, 65535);
  if (length == 65535) {
    WriteLog("StringCchLengthA failed!");
    return E_INVALIDARG;
  }
  if (length + 1 > 0xFFFF) {
    WriteLog("SizeTToUShort failed!");
    return kArithmeticOverflow;
  }
  counted->Length = static_cast<USHORT>(length);
  counted->MaximumLength = static_cast<USHORT>(length + 1);
  counted->Buffer = const_cast<PCHAR>(text);
  return S_OK;
}

HRESULT KerbInteractiveUnlockLogonInit(PWSTR domain, PWSTR user, PWSTR password,
                                       CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                       KERB_INTERACTIVE_UNLOCK_LOGON* logon) {
  KERB_INTERACTIVE_UNLOCK_LOGON record;
  std::memset(&record, 0, sizeof(record));
  KERB_INTERACTIVE_LOGON& k = record.Logon;
  HRESULT hr = InitUnicodeStringFromWide(domain, &k.LogonDomainName);
  if (SUCCEEDED(hr)) hr = InitUnicodeStringFromWide(user, &k.UserName);
  if (SUCCEEDED(hr)) hr = InitUnicodeStringFromWide(password, &k.Password);
  if (SUCCEEDED(hr)) {
    switch (scenario) {
      case CPUS_LOGON: k.MessageType = KerbInteractiveLogon; break;
      case CPUS_UNLOCK_WORKSTATION: k.MessageType = KerbWorkstationUnlockLogon; break;
      case CPUS_CREDUI: k.MessageType = static_cast<KERB_LOGON_SUBMIT_TYPE>(0); break;
      default:
        WriteLog("KerbInteractiveUnlockLogonInit: invalid type!");
        hr = E_FAIL;
        break;
    }
  }
  if (SUCCEEDED(hr) && logon == nullptr) hr = E_INVALIDARG;
  if (SUCCEEDED(hr)) {
    *logon = record;
  } else {
    WriteLog("KerbInteractiveUnlockLogonInit NOT OK!");
  }
  return hr;
}

HRESULT KerbInteractiveUnlockLogonPack(const KERB_INTERACTIVE_UNLOCK_LOGON& logon, BYTE** buffer,
                                       DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  const KERB_INTERACTIVE_LOGON& k = logon.Logon;
  const UNICODE_STRING* strings[3] = {&k.LogonDomainName, &k.UserName, &k.Password};
  const size_t total = kLogonHeader + k.LogonDomainName.Length + k.UserName.Length + k.Password.Length;
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(total));
  if (out == nullptr) {
    WriteLog("KerbInteractiveUnlockLogonPack NOT OK!");
    return E_OUTOFMEMORY;
  }
  std::memset(out, 0, kLogonHeader);
  Put32(out, static_cast<uint32_t>(k.MessageType));
  size_t offset = kLogonHeader;
  for (int i = 0; i < 3; ++i) {
    PutCounted(out + 8 + 16 * i, *strings[i], offset);
    EncodeCounted(*strings[i], out + offset);
    offset += strings[i]->Length;
  }
  // LogonId (bytes 56..63) stays zero.
  *buffer = out;
  *size = static_cast<DWORD>(total);
  return S_OK;
}

HRESULT KerbChangePasswordPack(const KERB_CHANGEPASSWORD_REQUEST& request, BYTE** buffer,
                               DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  const UNICODE_STRING* strings[4] = {&request.DomainName, &request.AccountName,
                                      &request.OldPassword, &request.NewPassword};
  size_t total = kChangePasswordHeader;
  for (const UNICODE_STRING* s : strings) total += s->Length;
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(total));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memset(out, 0, kChangePasswordHeader);
  Put32(out, static_cast<uint32_t>(request.MessageType));
  size_t offset = kChangePasswordHeader;
  for (int i = 0; i < 4; ++i) {
    PutCounted(out + 8 + 16 * i, *strings[i], offset);
    EncodeCounted(*strings[i], out + offset);
    offset += strings[i]->Length;
  }
  out[72] = request.Impersonating ? 1 : 0;
  *buffer = out;
  *size = static_cast<DWORD>(total);
  return S_OK;
}

HRESULT ProtectAndCopyString(PCWSTR text, PWSTR* copy) {
  HRESULT hr = E_INVALIDARG;
  if (copy != nullptr) *copy = nullptr;
  if (text != nullptr && copy != nullptr) {
    PWSTR input = const_cast<PWSTR>(text);
    const DWORD chars = static_cast<DWORD>(std::wcslen(text) + 1);
    DWORD needed = 0;
    CRED_PROTECTION_TYPE type;
    if (!CredProtectW(FALSE, input, chars, nullptr, &needed, &type)) {
      const DWORD error = GetLastError();
      if (error == ERROR_INSUFFICIENT_BUFFER && needed > 0) {
        auto* protectedText = static_cast<PWSTR>(CoTaskMemAlloc(needed * sizeof(WCHAR)));
        if (protectedText == nullptr) {
          hr = E_OUTOFMEMORY;
        } else if (CredProtectW(FALSE, input, chars, protectedText, &needed, &type)) {
          *copy = protectedText;
          hr = S_OK;
        } else {
          hr = HRESULT_FROM_WIN32(GetLastError());
          CoTaskMemFree(protectedText);
        }
      } else {
        hr = HRESULT_FROM_WIN32(error);
        if (SUCCEEDED(hr)) hr = E_FAIL;
      }
    } else {
      hr = E_FAIL;  // a size query without a buffer cannot succeed
    }
  }
  if (FAILED(hr)) WriteLog("Protect And Copy String NOT OK!");
  return hr;
}

HRESULT ProtectIfNecessaryAndCopyPassword(PCWSTR password,
                                          CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                          PWSTR* copy) {
  HRESULT hr = E_INVALIDARG;
  if (copy != nullptr) {
    *copy = nullptr;
    if (password == nullptr || *password == L'\0') {
      hr = DupString(L"", copy);
    } else {
      CRED_PROTECTION_TYPE type = CredUnprotected;
      const bool alreadyProtected =
          CredIsProtectedW(const_cast<PWSTR>(password), &type) && type != CredUnprotected;
      if (scenario == CPUS_CREDUI || alreadyProtected) {
        hr = DupString(password, copy);
      } else {
        hr = ProtectAndCopyString(password, copy);
      }
    }
  }
  if (FAILED(hr)) WriteLog("ProtectIfNecessaryAndCopyPassword NOT OK!");
  return hr;
}

HRESULT DomainUsernameStringAlloc(PCWSTR domain, PCWSTR user, PWSTR* qualified) {
  HRESULT hr = E_INVALIDARG;
  if (qualified != nullptr) *qualified = nullptr;
  if (domain != nullptr && user != nullptr && qualified != nullptr) {
    const size_t domainLength = std::wcslen(domain);
    const size_t userLength = std::wcslen(user);
    const size_t chars = domainLength + userLength + 2;
    auto* out = static_cast<PWSTR>(HeapAlloc(GetProcessHeap(), 0, chars * sizeof(WCHAR)));
    if (out == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      std::wmemcpy(out, domain, domainLength);
      out[domainLength] = L'\\';
      std::wmemcpy(out + domainLength + 1, user, userLength);
      out[chars - 1] = L'\0';
      *qualified = out;
      hr = S_OK;
    }
  }
  if (FAILED(hr)) WriteLog("DomainUsernameStringAlloc NOT OK!");
  return hr;
}

HRESULT RetrieveNegotiateAuthPackage(ULONG* package) {
  if (package == nullptr) return E_INVALIDARG;
  HANDLE lsa = nullptr;
  NTSTATUS status = LsaConnectUntrusted(&lsa);
  if (status != STATUS_SUCCESS) {
    WriteLogF("RetrieveNegotiateAuthPackage: LsaConnectUntrusted error: 0x%08x",
              static_cast<unsigned>(status));
    return HRESULT_FROM_NT(static_cast<uint32_t>(status));
  }
  char name[] = "Negotiate";
  STRING counted;
  HRESULT hr = LsaInitString(&counted, name);
  if (FAILED(hr)) {
    WriteLogF("RetrieveNegotiateAuthPackage: LsaInitString error: 0x%08x",
              static_cast<unsigned>(hr));
  } else {
    ULONG number = 0;
    status = LsaLookupAuthenticationPackage(lsa, reinterpret_cast<PLSA_STRING>(&counted), &number);
    if (status != STATUS_SUCCESS) {
      WriteLogF("RetrieveNegotiateAuthPackage: LsaLookupAuthenticationPackage error: 0x%08x",
                static_cast<unsigned>(status));
      hr = HRESULT_FROM_NT(static_cast<uint32_t>(status));
    } else {
      *package = number;
      hr = S_OK;
    }
  }
  LsaDeregisterLogonProcess(lsa);
  return hr;
}

}  // namespace vornik
