// The conversions of os/pcsclite_convert_linux.h. pcsc-lite's numbers come from
// os/libpcsclite_linux.h, where they are checked against pcsc-lite's headers.
#include "os/pcsclite_convert_linux.h"

#include <cstdint>
#include <cwchar>
#include <string_view>

#include "os/codepage.h"
#include "os/libpcsclite_linux.h"

namespace os::pcsclite {

LONG StatusFromLite(long rv) {
  return static_cast<LONG>(static_cast<uint32_t>(static_cast<unsigned long>(rv)));
}

long StatusToLite(LONG rv) { return static_cast<long>(static_cast<uint32_t>(rv)); }

long HandleToLite(ULONG_PTR handle) { return static_cast<long>(static_cast<intptr_t>(handle)); }

ULONG_PTR HandleFromLite(long handle) {
  return static_cast<ULONG_PTR>(static_cast<intptr_t>(handle));
}

// SCARD_PROTOCOL_DEFAULT has no pcsc-lite counterpart: it lets the reader choose, which
// pcsc-lite does for T0|T1.
bool ProtocolsToLite(DWORD protocols, unsigned long* out) {
  constexpr DWORD kKnown =
      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_DEFAULT;
  if ((protocols & ~kKnown) != 0) return false;
  unsigned long r = ProtocolToLite(protocols);
  if (protocols & SCARD_PROTOCOL_DEFAULT) r |= lite::kProtocolT0 | lite::kProtocolT1;
  *out = r;
  return true;
}

unsigned long ProtocolToLite(DWORD protocol) {
  unsigned long r = 0;
  if (protocol & SCARD_PROTOCOL_T0) r |= lite::kProtocolT0;
  if (protocol & SCARD_PROTOCOL_T1) r |= lite::kProtocolT1;
  if (protocol & SCARD_PROTOCOL_RAW) r |= lite::kProtocolRaw;
  return r;
}

DWORD ProtocolFromLite(unsigned long protocol) {
  DWORD r = SCARD_PROTOCOL_UNDEFINED;
  if (protocol & lite::kProtocolT0) r |= SCARD_PROTOCOL_T0;
  if (protocol & lite::kProtocolT1) r |= SCARD_PROTOCOL_T1;
  if (protocol & lite::kProtocolRaw) r |= SCARD_PROTOCOL_RAW;
  return r;
}

// pcsc-lite reports the card state of SCardStatus as bits; WinSCard as the one
// furthest-reached state of SCARD_ABSENT < ... < SCARD_SPECIFIC. pcsc-lite leaves a
// powered card "negotiable" after the protocol has been set; WinSCard calls that state
// SCARD_SPECIFIC, so a negotiated protocol counts as specific.
DWORD CardStateFromLite(unsigned long state, unsigned long protocol) {
  if (state & lite::kStateSpecific) return SCARD_SPECIFIC;
  if ((state & lite::kStatePowered) && ProtocolFromLite(protocol) != SCARD_PROTOCOL_UNDEFINED) {
    return SCARD_SPECIFIC;
  }
  if (state & lite::kStateNegotiable) return SCARD_NEGOTIABLE;
  if (state & lite::kStatePowered) return SCARD_POWERED;
  if (state & lite::kStateSwallowed) return SCARD_SWALLOWED;
  if (state & lite::kStatePresent) return SCARD_PRESENT;
  if (state & lite::kStateAbsent) return SCARD_ABSENT;
  return SCARD_UNKNOWN;
}

// Each WinSCard state with the bits of the states it has passed through.
unsigned long CardStateToLite(DWORD state) {
  switch (state) {
    case SCARD_ABSENT: return lite::kStateAbsent;
    case SCARD_PRESENT: return lite::kStatePresent;
    case SCARD_SWALLOWED: return lite::kStatePresent | lite::kStateSwallowed;
    case SCARD_POWERED: return lite::kStatePresent | lite::kStatePowered;
    case SCARD_NEGOTIABLE:
      return lite::kStatePresent | lite::kStatePowered | lite::kStateNegotiable;
    case SCARD_SPECIFIC: return lite::kStatePresent | lite::kStatePowered | lite::kStateSpecific;
    default: return lite::kStateUnknown;
  }
}

// Windows' control code CTL_CODE(FILE_DEVICE_SMART_CARD, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS) becomes pcsc-lite's SCARD_CTL_CODE(function). Codes of another form
// (for example those a reader announces in its pcsc-lite feature list) pass unchanged.
unsigned long ControlCodeToLite(DWORD code) {
  const DWORD deviceType = code >> 16;
  const DWORD access = (code >> 14) & 3u;
  const DWORD method = code & 3u;
  if (deviceType == FILE_DEVICE_SMARTCARD && access == 0 && method == 0) {
    return lite::kControlBase + ((code >> 2) & 0xFFFu);
  }
  return code;
}

DWORD ControlCodeFromLite(unsigned long code) {
  if (code >= lite::kControlBase && code < lite::kControlBase + 0x1000) {
    return SCARD_CTL_CODE(code - lite::kControlBase);
  }
  return static_cast<DWORD>(code);
}

unsigned long TimeoutToLite(DWORD timeout) {
  return timeout == INFINITE ? lite::kInfinite : static_cast<unsigned long>(timeout);
}

DWORD TimeoutFromLite(unsigned long timeout) {
  return timeout == lite::kInfinite ? INFINITE : static_cast<DWORD>(timeout);
}

std::string ReaderNameToLite(LPCWSTR name) {
  if (std::wcscmp(name, kPnPNotification) == 0) return "\\\\?PnP?\\Notification";
  return os::WideToMultiByte(CP_UTF8, name);
}

// A malformed sequence becomes U+FFFD.
std::wstring ReaderNameFromLite(const char* name) {
  return name != nullptr ? os::MultiByteToWide(CP_UTF8, name) : std::wstring();
}

std::wstring WideMultiString(const char* ms, size_t len) {
  std::wstring out;
  size_t i = 0;
  while (i < len && ms[i] != '\0') {
    size_t end = i;
    while (end < len && ms[end] != '\0') ++end;
    out += os::MultiByteToWide(CP_UTF8, std::string_view(ms + i, end - i));
    out += L'\0';
    i = end + 1;
  }
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

std::string LiteMultiString(const wchar_t* ms, size_t len) {
  std::string out;
  size_t i = 0;
  while (i < len && ms[i] != L'\0') {
    size_t end = i;
    while (end < len && ms[end] != L'\0') ++end;
    out += os::WideToMultiByte(CP_UTF8, std::wstring_view(ms + i, end - i));
    out += '\0';
    i = end + 1;
  }
  out += '\0';
  return out;
}

}  // namespace os::pcsclite
