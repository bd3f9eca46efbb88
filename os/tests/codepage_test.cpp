// ANSI and OEM code pages (Windows-1252 and 850 by default), UTF-8, a multi-byte page, the
// settings, and the UTF-16LE byte layout.
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/codepage.h"
#include "os/debug_output.h"
#include "os/tests/test_support.h"

namespace {

std::string Narrow(UINT cp, const std::wstring& w) { return os::WideToMultiByte(cp, w); }
std::wstring Wide(UINT cp, const std::string& s) { return os::MultiByteToWide(cp, s); }

// Runs the code-page tests with the default settings and puts back what was set before.
class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ansi_.emplace("VORNIK_ANSI_CODEPAGE", nullptr);
    oem_.emplace("VORNIK_OEM_CODEPAGE", nullptr);
    os::ReloadCodePageSettings();
  }
  void TearDown() override {
    ansi_.reset();
    oem_.reset();
    os::ReloadCodePageSettings();
  }

 private:
  std::optional<os_test::ScopedEnv> ansi_, oem_;
};

struct Mapping {
  wchar_t ch;
  unsigned char byte;
};

TEST_F(CodePageTest, Windows1252IsTheDefaultAnsiCodePage) {
  EXPECT_EQ(os::AnsiCodePageName(), "CP1252");
  const Mapping table[] = {
      {L'A', 0x41},     {L'\u20AC', 0x80}, {L'\u201A', 0x82}, {L'\u0160', 0x8A},
      {L'\u0178', 0x9F}, {L'\u00A0', 0xA0}, {L'\u00C4', 0xC4}, {L'\u00DF', 0xDF},
      {L'\u00E4', 0xE4}, {L'\u00F6', 0xF6}, {L'\u00FC', 0xFC}, {L'\u00FF', 0xFF},
      // Bytes without a character in 1252 stand for the C1 control of that value.
      {L'\u0081', 0x81}, {L'\u008D', 0x8D}, {L'\u008F', 0x8F}, {L'\u0090', 0x90},
      {L'\u009D', 0x9D},
  };
  for (const UINT cp : {CP_ACP, 1252u}) {
    for (const Mapping& m : table) {
      SCOPED_TRACE(testing::Message() << "cp " << cp << " byte " << int{m.byte});
      EXPECT_EQ(Narrow(cp, std::wstring(1, m.ch)), std::string(1, static_cast<char>(m.byte)));
      EXPECT_EQ(Wide(cp, std::string(1, static_cast<char>(m.byte))), std::wstring(1, m.ch));
    }
  }
}

TEST_F(CodePageTest, CodePage850IsTheDefaultOemCodePage) {
  EXPECT_EQ(os::OemCodePageName(), "CP850");
  const Mapping table[] = {
      {L'A', 0x41},      {L'\u00E4', 0x84}, {L'\u00E9', 0x82}, {L'\u00FC', 0x81},
      {L'\u00C4', 0x8E}, {L'\u00D6', 0x99}, {L'\u00DF', 0xE1}, {L'\u00F8', 0x9B},
      {L'\u2554', 0xC9}, {L'\u00A0', 0xFF},
  };
  for (const UINT cp : {CP_OEMCP, 850u}) {
    for (const Mapping& m : table) {
      SCOPED_TRACE(testing::Message() << "cp " << cp << " byte " << int{m.byte});
      EXPECT_EQ(Narrow(cp, std::wstring(1, m.ch)), std::string(1, static_cast<char>(m.byte)));
      EXPECT_EQ(Wide(cp, std::string(1, static_cast<char>(m.byte))), std::wstring(1, m.ch));
    }
  }
}

TEST_F(CodePageTest, EveryByteRoundTripsInTheDefaultPages) {
  for (const UINT cp : {CP_ACP, CP_OEMCP}) {
    for (int b = 1; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      EXPECT_EQ(Narrow(cp, Wide(cp, one)), one) << "cp " << cp << " byte " << b;
    }
  }
}

TEST_F(CodePageTest, UnmappableCharactersBecomeTheDefaultCharacter) {
  struct Case {
    UINT cp;
    std::wstring in;
    std::string out;
  };
  const Case cases[] = {
      {850, L"a\u20ACb", "a?b"},                  // no euro sign in 850
      {1252, L"\u0100\u4E2D", "??"},              // no best fit: A-macron is not 'A'
      {1252, L"x\U0001F600", "x?"},               // one character, one '?'
      {1252, std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}, "a?b"},    // lone surrogate
      {850, std::wstring{static_cast<wchar_t>(0x110000)}, "?"},                 // no code point
      {1252, std::wstring{static_cast<wchar_t>(-1)}, "?"},
  };
  for (const Case& c : cases) {
    char buf[16] = {};
    BOOL used = FALSE;
    const int n = WideCharToMultiByte(c.cp, 0, c.in.data(), static_cast<int>(c.in.size()), buf,
                                      sizeof buf, nullptr, &used);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.out);
    EXPECT_TRUE(used);
  }
  char buf[8] = {};
  BOOL used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(850, 0, L"\u20AC\u00E4", 2, buf, sizeof buf, "*", &used), 2);
  EXPECT_EQ(std::string(buf, 2), "*\x84");
  EXPECT_TRUE(used);
  EXPECT_EQ(WideCharToMultiByte(850, 0, L"ok", 2, buf, sizeof buf, nullptr, &used), 2);
  EXPECT_FALSE(used);
}

TEST_F(CodePageTest, SizesTerminatorsAndShortBuffersFollowWindows) {
  // Length query, with and without the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a\u00E4\u20AC", -1, nullptr, 0, nullptr, nullptr), 7);
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"1234", 4, nullptr, 0, nullptr, nullptr), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xc3\xa4", -1, nullptr, 0), 3);

  char out[4];
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, L"ab", -1, out, sizeof out, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(out, 3), std::string("ab\0", 3));

  // Too small: the whole characters that fit, then ERROR_INSUFFICIENT_BUFFER.
  std::memset(out, 0, sizeof out);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a\u00E4", 2, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(out, 2), std::string("a\0", 2));
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"123456789", 9, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(out, 4), "1234");

  wchar_t wout[2] = {};
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "xyz", 3, wout, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(wout, 2), L"xy");
}

TEST_F(CodePageTest, BadArgumentsFailCleanly) {
  char out[8];
  wchar_t wout[8];
  BOOL used;
  struct Case {
    const char* what;
    int result;
  };
  const Case cases[] = {
      {"null input", WideCharToMultiByte(1252, 0, nullptr, 3, out, 8, nullptr, nullptr)},
      {"zero length", WideCharToMultiByte(1252, 0, L"a", 0, out, 8, nullptr, nullptr)},
      {"length below -1", WideCharToMultiByte(1252, 0, L"a", -2, out, 8, nullptr, nullptr)},
      {"null output", WideCharToMultiByte(1252, 0, L"a", 1, nullptr, 8, nullptr, nullptr)},
      {"negative output", WideCharToMultiByte(1252, 0, L"a", 1, out, -1, nullptr, nullptr)},
      {"utf-8 default char", WideCharToMultiByte(CP_UTF8, 0, L"a", 1, out, 8, "?", nullptr)},
      {"utf-8 used flag", WideCharToMultiByte(CP_UTF8, 0, L"a", 1, out, 8, nullptr, &used)},
      {"unknown page", WideCharToMultiByte(12345, 0, L"a", 1, out, 8, nullptr, nullptr)},
      {"mb null input", MultiByteToWideChar(1252, 0, nullptr, 1, wout, 8)},
      {"mb zero length", MultiByteToWideChar(1252, 0, "a", 0, wout, 8)},
      {"mb null output", MultiByteToWideChar(1252, 0, "a", 1, nullptr, 8)},
      {"mb unknown page", MultiByteToWideChar(12345, 0, "a", 1, wout, 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, 0) << c.what;
  }
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(12345, 0, L"a", 1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, L"a", 1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST_F(CodePageTest, Utf8FollowsWindowsReplacementRules) {
  struct Case {
    const char* what;
    std::string in;
    std::wstring out;
  };
  const std::wstring R(1, L'\uFFFD');
  const Case cases[] = {
      {"valid", "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", L"a\u00E4\u20AC\U0001F600"},
      {"cut at end", "a\xe2\x82", L"a" + R},
      {"lone continuation", "\x80" "b", R + L"b"},
      {"bad second byte", "\xc3(", R + L"("},
      {"overlong", "\xc0\xaf", R + R},
      {"surrogate", "\xed\xa0\x80", R + R + R},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"invalid lead", "\xff\xfe", R + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Wide(CP_UTF8, c.in), c.out) << c.what;
    if (c.out.find(L'\uFFFD') != std::wstring::npos) {
      wchar_t w[16];
      SetLastError(0);
      EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(),
                                    static_cast<int>(c.in.size()), w, 16),
                0)
          << c.what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
  }
  // Wide text that is no Unicode: U+FFFD, or a failure with the strict flag.
  const std::wstring lone{L'a', static_cast<wchar_t>(0xDC00)};
  EXPECT_EQ(Narrow(CP_UTF8, lone), "a\xef\xbf\xbd");
  char out[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, out, 8, nullptr,
                                nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST_F(CodePageTest, MultiByteCodePagesGoThroughIconv) {
  // Shift-JIS (932): two characters of two bytes each.
  const std::string sjis = "\x93\xfa\x96\x7b";
  EXPECT_EQ(Narrow(932, L"\u65E5\u672C"), sjis);
  EXPECT_EQ(Wide(932, sjis), L"\u65E5\u672C");
  EXPECT_EQ(Narrow(932, L"a\u00E4"), "a?");                 // no a-umlaut in 932
  EXPECT_EQ(Wide(932, "a\x93"), L"a\uFFFD");                // cut after a lead byte
  // A short buffer takes whole characters only.
  char out[3] = {};
  EXPECT_EQ(WideCharToMultiByte(932, 0, L"\u65E5\u672C", 2, out, 3, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(out, 2), "\x93\xfa");
}

TEST_F(CodePageTest, SettingsChooseThePagesByNumberOrName) {
  ::setenv("VORNIK_ANSI_CODEPAGE", "ISO-8859-15", 1);
  ::setenv("VORNIK_OEM_CODEPAGE", " 437 ", 1);
  os::ReloadCodePageSettings();
  EXPECT_EQ(os::AnsiCodePageName(), "ISO-8859-15");
  EXPECT_EQ(os::OemCodePageName(), "CP437");
  EXPECT_EQ(Narrow(CP_ACP, L"\u20AC"), "\xa4");
  EXPECT_EQ(Wide(CP_OEMCP, "\x9b"), L"\u00A2");  // cent sign in 437, o-slash in 850

  ::setenv("VORNIK_ANSI_CODEPAGE", "1250", 1);
  ::setenv("VORNIK_OEM_CODEPAGE", "65001", 1);
  os::ReloadCodePageSettings();
  EXPECT_EQ(Wide(CP_ACP, "\xe6"), L"\u0107");  // c-acute in 1250, ae in 1252
  EXPECT_EQ(Narrow(CP_OEMCP, L"\u00E4"), "\xc3\xa4");
}

TEST_F(CodePageTest, UnknownSettingFallsBackToTheDefaultAndSaysSo) {
  os::DebugOutputCapture capture;
  ::setenv("VORNIK_ANSI_CODEPAGE", "no-such-page", 1);
  ::setenv("VORNIK_OEM_CODEPAGE", "99999", 1);
  os::ReloadCodePageSettings();
  EXPECT_EQ(os::AnsiCodePageName(), "CP1252");
  EXPECT_EQ(os::OemCodePageName(), "CP850");
  EXPECT_NE(capture.Text().find(L"VORNIK_ANSI_CODEPAGE: unknown code page \"no-such-page\""),
            std::wstring::npos);
  EXPECT_NE(capture.Text().find(L"VORNIK_OEM_CODEPAGE"), std::wstring::npos);
  EXPECT_EQ(Narrow(CP_ACP, L"\u20AC"), "\x80");
}

TEST_F(CodePageTest, ArbitraryInputNeverBreaksAConversion) {
  std::mt19937 rng(20240611);
  for (const UINT cp : {CP_ACP, CP_OEMCP, CP_UTF8, 932u}) {
    for (int i = 0; i < 300; ++i) {
      std::string bytes(rng() % 24 + 1, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      std::wstring wide(rng() % 12 + 1, L'\0');
      for (wchar_t& w : wide) w = static_cast<wchar_t>(rng() % 0x120000);
      const std::wstring decoded = Wide(cp, bytes);
      EXPECT_FALSE(decoded.empty());
      EXPECT_FALSE(Narrow(cp, wide).empty());
      Narrow(cp, decoded);
    }
  }
}

// ---------------------------------------------------------------------------------------

std::vector<BYTE> B(std::initializer_list<int> v) {
  std::vector<BYTE> out;
  for (const int x : v) out.push_back(static_cast<BYTE>(x));
  return out;
}

TEST(Utf16LeTest, EncodesAndDecodesTheSameBytesAsWindows) {
  struct Case {
    const char* what;
    std::wstring text;
    std::vector<BYTE> bytes;
  };
  const Case cases[] = {
      {"empty", L"", {}},
      {"ascii", L"Ab", B({0x41, 0x00, 0x62, 0x00})},
      {"euro", L"\u20AC", B({0xAC, 0x20})},
      {"umlaut", L"\u00E4", B({0xE4, 0x00})},
      {"non-BMP", L"\U0001F600", B({0x3D, 0xD8, 0x00, 0xDE})},
      {"last code point", L"\U0010FFFF", B({0xFF, 0xDB, 0xFF, 0xDF})},
      {"mixed", L"a\U00010000b", B({0x61, 0x00, 0x00, 0xD8, 0x00, 0xDC, 0x62, 0x00})},
      {"lone high surrogate", std::wstring{static_cast<wchar_t>(0xD83D), L'x'},
       B({0x3D, 0xD8, 0x78, 0x00})},
      {"lone low surrogate", std::wstring{static_cast<wchar_t>(0xDE00)}, B({0x00, 0xDE})},
      {"reversed pair", std::wstring{static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)},
       B({0x00, 0xDE, 0x3D, 0xD8})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(os::Utf16LeSize(c.text), c.bytes.size());
    EXPECT_EQ(os::EncodeUtf16Le(c.text), c.bytes);
    bool complete = false;
    EXPECT_EQ(os::DecodeUtf16Le(c.bytes.data(), c.bytes.size(), &complete), c.text);
    EXPECT_TRUE(complete);
  }
}

TEST(Utf16LeTest, OddLengthAndNonCharactersAreHandled) {
  const std::vector<BYTE> odd = B({0x41, 0x00, 0x3D, 0xD8, 0x00});
  bool complete = true;
  EXPECT_EQ(os::DecodeUtf16Le(odd.data(), odd.size(), &complete),
            (std::wstring{L'A', static_cast<wchar_t>(0xD83D)}));
  EXPECT_FALSE(complete);
  EXPECT_EQ(os::DecodeUtf16Le(odd.data(), 1, &complete), L"");
  EXPECT_FALSE(complete);
  EXPECT_EQ(os::DecodeUtf16Le(nullptr, 0, &complete), L"");
  EXPECT_TRUE(complete);

  // Not a code point: written as U+FFFD, keeping the size promise.
  const std::wstring bad{static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(os::Utf16LeSize(bad), 2u);
  EXPECT_EQ(os::EncodeUtf16Le(bad), B({0xFD, 0xFF}));

  BYTE buffer[8];
  EXPECT_EQ(os::EncodeUtf16Le(L"\U0001F600!", buffer), 6u);
  EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 6), B({0x3D, 0xD8, 0x00, 0xDE, 0x21, 0x00}));
}

}  // namespace
