// Process helpers, password protection, the credential prompt's packing and the
// authentication package here. There are no token privileges, access lists or cursors;
// the password's protected form is the password itself (the logon host unpacks what it
// receives), and "Negotiate" is package 0.
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <string_view>

#include "os/codepage.h"
#include "os/com.h"
#include "provider/platform_calls.h"

namespace vornik {

namespace port {

HRESULT ProtectIfNecessaryAndCopyPassword(LPCWSTR password, CREDENTIAL_PROVIDER_USAGE_SCENARIO,
                                          LPWSTR* copy) {
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  return SHStrDupW(password == nullptr ? L"" : password, copy);
}

HRESULT PackCredUIBuffer(DWORD flags, LPCWSTR qualifiedUser, LPCWSTR password, BYTE** buffer,
                         DWORD* size) {
  // The layout CredPackAuthenticationBufferW gives for a user name and password: an
  // interactive logon record (message type 2) with an empty domain, in the 64-bit layout,
  // or the 32-bit one (counted strings of 8 bytes, 4-byte offsets) with kCredPackWowBuffer.
  if (buffer == nullptr || size == nullptr || qualifiedUser == nullptr || password == nullptr)
    return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  const bool wow = (flags & kCredPackWowBuffer) != 0;
  const size_t header = wow ? 28 : 64;
  const size_t stride = wow ? 8 : 16;
  const std::wstring_view strings[3] = {L"", qualifiedUser, password};
  size_t lengths[3];
  size_t total = header;
  for (int i = 0; i < 3; ++i) {
    lengths[i] = os::Utf16LeSize(strings[i]);
    if (lengths[i] > 0xFFFE) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    total += lengths[i];
  }
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(total));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memset(out, 0, header);
  out[0] = 2;
  size_t at = header;
  for (int i = 0; i < 3; ++i) {
    BYTE* us = out + (wow ? 4 : 8) + stride * static_cast<size_t>(i);
    us[0] = static_cast<BYTE>(lengths[i]);
    us[1] = static_cast<BYTE>(lengths[i] >> 8);
    us[2] = us[0];
    us[3] = us[1];
    BYTE* off = us + (wow ? 4 : 8);
    for (size_t b = 0; b < (wow ? 4u : 8u); ++b) off[b] = static_cast<BYTE>(at >> (8 * b));
    os::EncodeUtf16Le(strings[i], out + at);
    at += lengths[i];
  }
  *buffer = out;
  *size = static_cast<DWORD>(total);
  return S_OK;
}

bool CurrentSessionId(DWORD* sessionId) {
  const pid_t sid = getsid(0);
  if (sessionId == nullptr || sid < 0) return false;
  *sessionId = static_cast<DWORD>(sid);
  return true;
}

HRESULT RetrieveNegotiateAuthPackage(ULONG* package) {
  if (package == nullptr) return E_INVALIDARG;
  *package = 0;
  return S_OK;
}

}  // namespace port
}  // namespace vornik
