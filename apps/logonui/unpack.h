// Reading the serializations a tile hands to the logon user interface, as the Local
// Security Authority reads them: from Microsoft's documented layouts, independently of
// the code that packs them.
//
//   KERB_INTERACTIVE_UNLOCK_LOGON  KERB_INTERACTIVE_LOGON (MessageType, LogonDomainName,
//                                  UserName, Password) followed by the LUID LogonId
//   KERB_INTERACTIVE_LOGON         the same without LogonId (what a credential prompt may
//                                  pack)
//   KERB_CHANGEPASSWORD_REQUEST    MessageType, DomainName, AccountName, OldPassword,
//                                  NewPassword, BOOLEAN Impersonating
//
// In a serialization every UNICODE_STRING's Buffer holds the byte offset of its UTF-16LE
// text from the start of the buffer. The 64-bit layouts have 16-byte UNICODE_STRINGs
// (Length, MaximumLength, 4 bytes padding, 8-byte offset); the 32-bit (WOW) layouts of a
// credential prompt packed with CRED_PACK_WOW_BUFFER have 8-byte ones (4-byte offset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "apps/logonui/authority.h"

namespace logonui {

// KERB_LOGON_SUBMIT_TYPE and KERB_PROTOCOL_MESSAGE_TYPE numbers.
inline constexpr uint32_t kKerbInteractiveLogon = 2;
inline constexpr uint32_t kKerbWorkstationUnlockLogon = 7;
inline constexpr uint32_t kKerbChangePasswordMessage = 7;

enum class Layout {
  InteractiveUnlock64,  // 64-byte header
  Interactive64,        // 56-byte header
  InteractiveUnlock32,  // 36-byte header
  Interactive32,        // 28-byte header
  ChangePassword64,     // 80-byte header
};
const char* LayoutName(Layout layout);

struct UnpackedLogon {
  Layout layout = Layout::InteractiveUnlock64;
  uint32_t messageType = 0;
  std::wstring domain;
  std::wstring user;
  SecretWString password;     // as found (possibly in its protected form)
  SecretWString newPassword;  // change-password request only
  bool impersonating = false;
  uint64_t logonId = 0;
};

// A logon buffer in the 64-bit layout with LogonId (what logon and unlock hand over).
std::optional<UnpackedLogon> UnpackInteractiveUnlockLogon(std::span<const uint8_t> buffer,
                                                          std::string* error);
// A credential prompt's buffer: the unlock layout or the one without LogonId, 64-bit or,
// when wow32 is set, 32-bit. A qualified user name "DOMAIN\user" with an empty domain is
// split.
std::optional<UnpackedLogon> UnpackCredUiBuffer(std::span<const uint8_t> buffer, bool wow32,
                                                std::string* error);
std::optional<UnpackedLogon> UnpackChangePasswordRequest(std::span<const uint8_t> buffer,
                                                         std::string* error);

}  // namespace logonui
