// Account authorities of the logon host: what the Local Security Authority answers on
// Windows when a credential arrives. Results are the NTSTATUS pairs (status, substatus)
// that LsaLogonUser hands to the logon user interface, which passes them on to the tile's
// ReportResult.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/protect.h"
#include "base/wintypes.h"

namespace logonui {

// NTSTATUS values (Microsoft's ntstatus.h numbers).
inline constexpr NTSTATUS kStatusSuccess = 0;
inline constexpr NTSTATUS kStatusWrongPassword = static_cast<NTSTATUS>(0xC000006A);
inline constexpr NTSTATUS kStatusLogonFailure = static_cast<NTSTATUS>(0xC000006D);
inline constexpr NTSTATUS kStatusAccountRestriction = static_cast<NTSTATUS>(0xC000006E);
inline constexpr NTSTATUS kStatusPasswordExpired = static_cast<NTSTATUS>(0xC0000071);
inline constexpr NTSTATUS kStatusAccountDisabled = static_cast<NTSTATUS>(0xC0000072);
inline constexpr NTSTATUS kStatusPasswordMustChange = static_cast<NTSTATUS>(0xC0000224);
inline constexpr NTSTATUS kStatusPasswordRestriction = static_cast<NTSTATUS>(0xC000006C);
inline constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);

// Texts that are wiped when they go and whenever their storage is released (passwords).
using SecretWString = os::WipedString<wchar_t>;
using SecretString = os::WipedString<char>;

struct LogonResult {
  NTSTATUS status = kStatusLogonFailure;
  NTSTATUS substatus = kStatusSuccess;
  bool operator==(const LogonResult&) const = default;
};

// True for the two answers after which Windows leads the user into the change-password
// scenario.
inline bool MustChangePassword(const LogonResult& r) {
  return r.status == kStatusPasswordExpired || r.status == kStatusPasswordMustChange;
}

// The readable name of a status for the host's own lines ("STATUS_LOGON_FAILURE").
std::string StatusName(NTSTATUS status);

class Authority {
 public:
  virtual ~Authority() = default;
  // Checks user (in domain) and password.
  virtual LogonResult Logon(const std::wstring& domain, const std::wstring& user,
                            const SecretWString& password) = 0;
  // Changes the password after checking the old one.
  virtual LogonResult ChangePassword(const std::wstring& domain, const std::wstring& user,
                                     const SecretWString& oldPassword,
                                     const SecretWString& newPassword) = 0;
};

// UTF-8 of a wide text (the form crypt(3) and PAM take).
SecretString ToUtf8(const SecretWString& text);
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

}  // namespace logonui
