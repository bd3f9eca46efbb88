// Logon packaging shared by every platform.
#include "provider/platform_calls.h"

#include <cstring>
#include <cwchar>
#include <string_view>

#include "os/codepage.h"
#include "os/com.h"
#include "platform/log.h"
#include "tiles/fields.h"

namespace vornik::port {

namespace {

void Put16(BYTE* p, uint16_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void Put32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void Put64(BYTE* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Packs header bytes, then the strings one after the other; each counted string of the
// header (at headerOffsets[i]) gets Length = MaximumLength = its byte count and the offset
// of its bytes. Counted strings above 65535 bytes are refused.
HRESULT Pack(uint32_t messageType, size_t headerSize, const size_t* headerOffsets,
             const LPCWSTR* strings, size_t count, BYTE** buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  size_t lengths[4] = {};
  size_t total = headerSize;
  for (size_t i = 0; i < count; ++i) {
    if (strings[i] == nullptr) return E_INVALIDARG;
    lengths[i] = os::Utf16LeSize(std::wstring_view(strings[i]));
    if (lengths[i] > 0xFFFE) return static_cast<HRESULT>(0x80070216);  // arithmetic overflow
    total += lengths[i];
  }
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(total));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memset(out, 0, headerSize);
  Put32(out, messageType);
  size_t at = headerSize;
  for (size_t i = 0; i < count; ++i) {
    BYTE* us = out + headerOffsets[i];
    Put16(us, static_cast<uint16_t>(lengths[i]));
    Put16(us + 2, static_cast<uint16_t>(lengths[i]));
    Put64(us + 8, at);
    os::EncodeUtf16Le(std::wstring_view(strings[i]), out + at);
    at += lengths[i];
  }
  *buffer = out;
  *size = static_cast<DWORD>(total);
  return S_OK;
}

}  // namespace

HRESULT PackInteractiveLogon(LPCWSTR domain, LPCWSTR user, LPCWSTR password,
                             CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, BYTE** buffer, DWORD* size) {
  uint32_t type = 0;
  if (cpus == CPUS_LOGON) {
    type = 2;  // KerbInteractiveLogon
  } else if (cpus == CPUS_UNLOCK_WORKSTATION) {
    type = 7;  // KerbWorkstationUnlockLogon
  } else {
    WriteLog("KerbInteractiveUnlockLogonInit: invalid type!");
    WriteLog("KerbInteractiveUnlockLogonInit NOT OK!");
    if (buffer != nullptr) *buffer = nullptr;
    return E_FAIL;
  }
  const size_t offsets[3] = {8, 24, 40};
  const LPCWSTR strings[3] = {domain, user, password};
  const HRESULT hr = Pack(type, 64, offsets, strings, 3, buffer, size);
  if (FAILED(hr)) WriteLog("KerbInteractiveUnlockLogonPack NOT OK!");
  return hr;
}

HRESULT PackChangePassword(LPCWSTR domain, LPCWSTR account, LPCWSTR oldPassword,
                           LPCWSTR newPassword, BYTE** buffer, DWORD* size) {
  const size_t offsets[4] = {8, 24, 40, 56};
  const LPCWSTR strings[4] = {domain, account, oldPassword, newPassword};
  return Pack(7 /* KerbChangePasswordMessage */, 80, offsets, strings, 4, buffer, size);
}

HRESULT DomainUsernameStringAlloc(LPCWSTR domain, LPCWSTR user, LPWSTR* qualified) {
  if (qualified == nullptr) return E_INVALIDARG;
  *qualified = nullptr;
  if (domain == nullptr || user == nullptr) {
    WriteLog("DomainUsernameStringAlloc NOT OK!");
    return E_INVALIDARG;
  }
  const size_t d = std::wcslen(domain);
  const size_t u = std::wcslen(user);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((d + u + 2) * sizeof(wchar_t)));
  if (out == nullptr) {
    WriteLog("DomainUsernameStringAlloc NOT OK!");
    return E_OUTOFMEMORY;
  }
  std::wmemcpy(out, domain, d);
  out[d] = L'\\';
  std::wmemcpy(out + d + 1, user, u);
  out[d + u + 1] = L'\0';
  *qualified = out;
  return S_OK;
}

void WipeAndFreeBuffer(BYTE* buffer, DWORD size) {
  if (buffer == nullptr) return;
  SecureZeroBytes(buffer, size);
  CoTaskMemFree(buffer);
}

}  // namespace vornik::port
