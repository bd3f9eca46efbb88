// The logon host's readers of the serializations on any bytes (every layout, both word
// sizes), and the packers' output read back field for field.
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

#include "apps/logonui/unpack.h"
#include "os/com.h"
#include "platform/logon_packaging.h"

namespace {

// Texts of the fuzzer's choosing that the packers take: no NUL inside, short enough.
std::wstring Text(FuzzedDataProvider& in) {
  std::wstring s;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 40);
  for (size_t i = 0; i < n; ++i) {
    wchar_t c = static_cast<wchar_t>(in.ConsumeIntegralInRange<uint32_t>(1, 0x10FFFF));
    if (c >= 0xD800 && c <= 0xDFFF) c = L'?';
    s.push_back(c);
  }
  return s;
}

void UnicodeString(std::wstring& text, UNICODE_STRING* s) {
  if (FAILED(vornik::InitUnicodeStringFromWide(text.data(), s))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  if (mode < 0xC0) {
    const auto bytes = in.ConsumeRemainingBytes<uint8_t>();
    std::string error;
    switch (mode % 4) {
      case 0: logonui::UnpackInteractiveUnlockLogon(bytes, &error); break;
      case 1: logonui::UnpackCredUiBuffer(bytes, false, &error); break;
      case 2: logonui::UnpackCredUiBuffer(bytes, true, &error); break;
      default: logonui::UnpackChangePasswordRequest(bytes, &error); break;
    }
    return 0;
  }
  // Round trip of the packers.
  std::wstring domain = Text(in), user = Text(in), password = Text(in), newPassword = Text(in);
  BYTE* buffer = nullptr;
  DWORD length = 0;
  std::string error;
  if (mode & 1) {
    KERB_CHANGEPASSWORD_REQUEST request{};
    request.MessageType = KerbChangePasswordMessage;
    UnicodeString(domain, &request.DomainName);
    UnicodeString(user, &request.AccountName);
    UnicodeString(password, &request.OldPassword);
    UnicodeString(newPassword, &request.NewPassword);
    if (FAILED(vornik::KerbChangePasswordPack(request, &buffer, &length))) __builtin_trap();
    auto back = logonui::UnpackChangePasswordRequest({buffer, length}, &error);
    if (!back || back->domain != domain || back->user != user ||
        std::wstring(back->password.c_str()) != password ||
        std::wstring(back->newPassword.c_str()) != newPassword) {
      __builtin_trap();
    }
  } else {
    KERB_INTERACTIVE_UNLOCK_LOGON logon{};
    if (FAILED(vornik::KerbInteractiveUnlockLogonInit(domain.data(), user.data(), password.data(),
                                                      CPUS_UNLOCK_WORKSTATION, &logon)) ||
        FAILED(vornik::KerbInteractiveUnlockLogonPack(logon, &buffer, &length))) {
      __builtin_trap();
    }
    auto back = logonui::UnpackInteractiveUnlockLogon({buffer, length}, &error);
    if (!back || back->domain != domain || back->user != user ||
        std::wstring(back->password.c_str()) != password) {
      __builtin_trap();
    }
  }
  CoTaskMemFree(buffer);
  return 0;
}
