/*
 * Converts text between wide characters and UTF-8, and turns status codes into names. Both forms
 * of ToUtf8 share AppendUtf8, which measures first and then writes in place. FromUtf8 decodes by
 * hand and puts U+FFFD where a sequence is broken instead of failing.
 */
#include "apps/logonui/authority.h"

#include <cstdio>

#include "os/codepage.h"

namespace logonui {

namespace {

// UTF-8 through the system's code-page conversion, written straight into out (a secret
// never passes through an ordinary string).
template <class Out>
void AppendUtf8(Out& out, const wchar_t* text, size_t length) {
  // The bound keeps the int counts from overflowing: 0x7FFFFFF characters at four bytes each come
  // to 536,870,908 bytes.
  if (length == 0 || length > 0x7FFFFFF) return;
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n));
  const int written = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[at], n,
                                          nullptr, nullptr);
  out.resize(at + static_cast<size_t>(written > 0 ? written : 0));
}

}  // namespace

SecretString ToUtf8(const SecretWString& text) {
  SecretString out;
  // UTF-8 needs at most four bytes a character, so the later resize does not have to move the
  // secret to a new buffer.
  out.reserve(text.size() * 4);
  AppendUtf8(out, text.data(), text.size());
  return out;
}

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  AppendUtf8(out, text.data(), text.size());
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  while (i < text.size()) {
    uint8_t b = byte(i);
    uint32_t c = 0xFFFD;
    size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
    }
    if (n > 1) {
      if (i + n > text.size()) {
        n = 1;
      } else {
        // Strips the length bits off the lead byte: n = 2 gives the mask 0x1F. For C3 A9, C3
        // leaves 3, and 3 << 6 joined with 0x29 gives U+00E9.
        c = b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
          if ((byte(i + k) & 0xC0) != 0x80) {
            c = 0xFFFD;
            // Steps up to the offending byte but not over it, so a plain character there is still
            // read: E2 41 42 gives U+FFFD, A and B.
            n = k;
            break;
          }
          c = (c << 6) | (byte(i + k) & 0x3F);
        }
      }
    }
    out.push_back(static_cast<wchar_t>(c));
    i += n;
  }
  return out;
}

std::string StatusName(NTSTATUS status) {
  switch (status) {
    case kStatusSuccess: return "STATUS_SUCCESS";
    case kStatusWrongPassword: return "STATUS_WRONG_PASSWORD";
    case kStatusLogonFailure: return "STATUS_LOGON_FAILURE";
    case kStatusAccountRestriction: return "STATUS_ACCOUNT_RESTRICTION";
    case kStatusPasswordExpired: return "STATUS_PASSWORD_EXPIRED";
    case kStatusAccountDisabled: return "STATUS_ACCOUNT_DISABLED";
    case kStatusPasswordMustChange: return "STATUS_PASSWORD_MUST_CHANGE";
    case kStatusPasswordRestriction: return "STATUS_PASSWORD_RESTRICTION";
    case kStatusInvalidParameter: return "STATUS_INVALID_PARAMETER";
    default: break;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
  return buf;
}

}  // namespace logonui
