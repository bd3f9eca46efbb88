// Data protection through DPAPI, scoped to the calling user (no CRYPTPROTECT_LOCAL_MACHINE):
// only the same account can unprotect the blob.
#include <cstdio>

#include "os/protect.h"

#include <dpapi.h>
#include <wincrypt.h>

namespace os {

namespace {

ProtectStatus FailLast(const char* call) {
  const DWORD code = GetLastError();
  char text[96];
  std::snprintf(text, sizeof text, "data protection: %s failed with error 0x%08lx", call,
                static_cast<unsigned long>(code));
  return ProtectStatus{code != ERROR_SUCCESS ? code : static_cast<DWORD>(ERROR_INVALID_DATA), text};
}

class DpapiProtection final : public DataProtection {
 public:
  ProtectStatus Protect(std::span<const BYTE> plain, std::vector<BYTE>& blob) override {
    blob.clear();
    if (plain.size() > 0x40000000u)
      return ProtectStatus{ERROR_INVALID_PARAMETER, "data protection: data too long to protect"};
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
      return FailLast("CryptProtectData");
    blob.assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return {};
  }

  ProtectStatus Unprotect(std::span<const BYTE> blob, SecretBytes& plain) override {
    plain.clear();
    if (blob.size() > 0x40000000u)
      return ProtectStatus{ERROR_INVALID_DATA, "data protection: blob too long"};
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
      return FailLast("CryptUnprotectData");
    plain.assign(out.pbData, out.pbData + out.cbData);
    SecureWipe(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return {};
  }
};

}  // namespace

DataProtection& PlatformProtection() {
  // Never destroyed: threads that outlive main (or a library unload) may still call it.
  static DpapiProtection* instance = new DpapiProtection;
  return *instance;
}

}  // namespace os
