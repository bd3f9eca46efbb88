// ConvertPinUtf8: the strict UTF-8 form of the PIN conversion (pam_vornik, vornik-admin).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card/pin_text.h"

namespace vornik {
namespace {

TEST(PinTextUtf8, BytesLengthsAndRefusals) {
  struct Case {
    std::string typed;
    bool hex;
    PinTextRefusal refusal;
    int length;
    const char* bytes;  // the first min(length, 8) bytes
  } cases[] = {
      {"", false, PinTextRefusal::kNone, 0, ""},
      {"1234", false, PinTextRefusal::kNone, 4, "1234"},
      {"123456789", false, PinTextRefusal::kNone, 9, ""},
      {"\xc3\xa9", false, PinTextRefusal::kNone, 1, "\x82"},  // OEM code page 850
      {"\xe9", false, PinTextRefusal::kNotUtf8, 0, ""},
      {std::string(33, '\xe9'), false, PinTextRefusal::kNone, 33, ""},  // too long before decoding
      {"3132", true, PinTextRefusal::kNone, 2, "12"},
      {"31323", true, PinTextRefusal::kNotHex, 0, ""},
      {"zz41", true, PinTextRefusal::kNotHex, 0, ""},
      {"3132333435363738", true, PinTextRefusal::kNone, 8, "12345678"},
      {"313233343536373839", true, PinTextRefusal::kNone, 9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    BYTE out[kPinMax];
    std::memset(out, 0xEE, sizeof out);
    int length = -1;
    EXPECT_EQ(ConvertPinUtf8(c.typed, c.hex, out, &length), c.refusal);
    EXPECT_EQ(length, c.length);
    const int n = c.length <= kPinMax ? c.length : 0;
    EXPECT_EQ(std::memcmp(out, c.bytes, static_cast<size_t>(n)), 0);
    for (int i = n; i < kPinMax; ++i) EXPECT_EQ(out[i], 0) << i;
  }
}

}  // namespace
}  // namespace vornik
