// The conversions at the pcsc-lite boundary taken both ways, as the Linux PC/SC layer
// (WinSCard to pcsc-lite) and the PC/SC tap (pcsc-lite to WinSCard) take them: every value
// that goes out comes back as it was, in pcsc-lite's numbers on the way.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "os/pcsclite_convert_linux.h"

namespace {

using namespace os::pcsclite;

TEST(PcscLiteConvert, CardStatesRoundTripInPcscLiteBits) {
  struct Case {
    DWORD state;
    unsigned long bits;
  };
  const Case cases[] = {
      {SCARD_ABSENT, 0x0002},     {SCARD_PRESENT, 0x0004},    {SCARD_SWALLOWED, 0x000C},
      {SCARD_POWERED, 0x0014},    {SCARD_NEGOTIABLE, 0x0034}, {SCARD_SPECIFIC, 0x0054},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CardStateToLite(c.state), c.bits) << c.state;
    EXPECT_EQ(CardStateFromLite(c.bits, 0), c.state) << c.state;
  }
  EXPECT_EQ(CardStateToLite(SCARD_UNKNOWN), 0x0001ul);
  EXPECT_EQ(CardStateToLite(77), 0x0001ul) << "no such state";
}

TEST(PcscLiteConvert, ProtocolsAndCodesRoundTrip) {
  for (DWORD p : {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW, SCARD_PROTOCOL_Tx}) {
    EXPECT_EQ(ProtocolFromLite(ProtocolToLite(p)), p) << p;
  }
  EXPECT_EQ(ProtocolToLite(SCARD_PROTOCOL_RAW), 4ul) << "RAW is bit 2 in pcsc-lite";
  EXPECT_EQ(ProtocolToLite(SCARD_PROTOCOL_DEFAULT), 0ul) << "a reported protocol is never it";

  for (DWORD n : {1u, 3400u, 0xFFFu}) {
    EXPECT_EQ(ControlCodeFromLite(ControlCodeToLite(SCARD_CTL_CODE(n))), SCARD_CTL_CODE(n)) << n;
  }
  EXPECT_EQ(ControlCodeFromLite(0x42001000ul), 0x42001000u) << "past pcsc-lite's range";
  EXPECT_EQ(ControlCodeFromLite(0x00313520ul), 0x00313520u) << "Windows' form passes";

  EXPECT_EQ(StatusToLite(SCARD_E_CANCELLED), 0x80100002L) << "positive in a 64-bit long";
  EXPECT_EQ(StatusFromLite(StatusToLite(SCARD_W_REMOVED_CARD)), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(TimeoutFromLite(0xFFFFFFFFul), INFINITE);
  EXPECT_EQ(TimeoutFromLite(TimeoutToLite(250)), 250u);
  EXPECT_EQ(HandleToLite(HandleFromLite(-1)), -1);
}

TEST(PcscLiteConvert, ReaderNamesAndListsRoundTripInUtf8) {
  constexpr wchar_t kWide[] = L"Sim Reader A\0Lecteur \u00e9\0";
  constexpr char kUtf8[] = "Sim Reader A\0Lecteur \xc3\xa9\0";
  const std::wstring wide(kWide, std::size(kWide));  // with the final terminator
  const std::string utf8(kUtf8, std::size(kUtf8));
  EXPECT_EQ(LiteMultiString(wide.data(), wide.size()), utf8);
  EXPECT_EQ(WideMultiString(utf8.data(), utf8.size()), wide);
  // The list ends at its length even without its terminators, and may be empty.
  EXPECT_EQ(LiteMultiString(L"abc", 2), std::string("ab\0\0", 4));
  EXPECT_EQ(LiteMultiString(L"", 1), std::string(1, '\0'));
  EXPECT_EQ(WideMultiString("", 0), std::wstring(2, L'\0'));

  EXPECT_EQ(ReaderNameToLite(os::kPnPNotification), "\\\\?PnP?\\Notification");
  EXPECT_EQ(ReaderNameFromLite("\\\\?PnP?\\Notification"), os::kPnPNotification);
  EXPECT_EQ(ReaderNameFromLite(nullptr), L"");
}

}  // namespace
