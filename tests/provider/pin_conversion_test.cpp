#include <gtest/gtest.h>

#include <cstring>

#include "tiles/tile_common.h"

namespace {

TEST(PinConversion, CharactersAndHexDigits) {
  struct Case {
    const wchar_t* text;
    bool hex;
    int length;
    const char* bytes;  // the first min(length, 8) bytes
  } cases[] = {
      {L"", false, 0, ""},
      {nullptr, false, 0, ""},
      {L"1234", false, 4, "1234"},
      {L"12345678", false, 8, "12345678"},
      {L"123456789", false, 9, ""},               // too long: nothing converted
      {L"\u00e9", false, 1, "\x82"},              // OEM code page 850
      {L"3132", true, 2, "12"},
      {L"31323", true, 2, "12"},                  // a last single digit is ignored
      {L"3132333435363738", true, 8, "12345678"},
      {L"313233343536373839", true, 9, ""},
      {L"zz41", true, 2, "\x00" "A"},             // not a hex digit: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    BYTE out[vornik::kPinBytes];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(vornik::ConvertPin(c.text, c.hex, out), c.length);
    const int n = c.length <= 8 ? c.length : 0;
    EXPECT_EQ(std::memcmp(out, c.bytes, static_cast<size_t>(n)), 0);
    for (int i = n; i < 8; ++i) EXPECT_EQ(out[i], 0) << i;
  }
}

}  // namespace
