// The hex readers in each form their callers use, and the writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/wipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr HexForm kSplit{.separators = " :", .splitPairs = true};  // vornik-admin's AIDs
constexpr HexForm kList{.separators = " \t", .delimiter = ','};  // a .reg file's hex list
constexpr HexForm kUpperOnly{.separators = "", .upperOnly = true};  // protected credentials

struct Case {
  const char* name;
  const HexForm* form;
  const char* text;
  bool ok;
  Bytes bytes;      // when ok
  size_t errorAt;   // when not ok
};

const Case kCases[] = {
    {"spaced", &kHexSpaced, "3B 02:14\t50\r\n", true, {0x3B, 0x02, 0x14, 0x50}, 0},
    {"spaced empty", &kHexSpaced, " \t", true, {}, 0},
    {"spaced mixed case", &kHexSpaced, "aBcD", true, {0xAB, 0xCD}, 0},
    {"spaced, a space inside a byte", &kHexSpaced, "3B 0 2", false, {}, 4},
    {"spaced, lone last digit", &kHexSpaced, "3B0", false, {}, 3},
    {"spaced, stray character", &kHexSpaced, "3B,02", false, {}, 2},
    {"spaced, 0x is no prefix", &kHexSpaced, "0x3B", false, {}, 1},
    {"digits only", &kHexDigitsOnly, "00ff10", true, {0x00, 0xFF, 0x10}, 0},
    {"digits only, a space", &kHexDigitsOnly, "00 ff", false, {}, 2},
    {"digits only, odd", &kHexDigitsOnly, "00f", false, {}, 3},
    {"split pairs", &kSplit, "A 0:0 0", true, {0xA0, 0x00}, 0},
    {"split pairs, odd count", &kSplit, "A0 0", false, {}, 3},
    {"split pairs, a tab is no separator", &kSplit, "A0\t00", false, {}, 2},
    {"list", &kList, " aa, bb ,cc\t", true, {0xAA, 0xBB, 0xCC}, 0},
    {"list empty", &kList, "  ", true, {}, 0},
    {"list, no comma between bytes", &kList, "aa bb", false, {}, 3},
    {"list, trailing comma", &kList, "aa,", false, {}, 3},
    {"list, leading comma", &kList, ",aa", false, {}, 0},
    {"list, one digit", &kList, "a,bb", false, {}, 1},
    {"upper only", &kUpperOnly, "0AFF", true, {0x0A, 0xFF}, 0},
    {"upper only, lower-case digit", &kUpperOnly, "0aFF", false, {}, 1},
};

TEST(Hex, EachFormReadsWhatItAcceptsAndPointsAtWhatItRefuses) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0x99};
    size_t at = 12345;
    ASSERT_EQ(ParseHexBytes(std::string_view(c.text), *c.form, &out, &at), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(at, c.errorAt);
    }
    // The wide reader agrees with the narrow one.
    const std::wstring wide(c.text, c.text + std::char_traits<char>::length(c.text));
    Bytes wideOut;
    EXPECT_EQ(ParseHexBytes(std::wstring_view(wide), *c.form, &wideOut), c.ok);
    if (c.ok) {
      EXPECT_EQ(wideOut, c.bytes);
    }
  }
}

TEST(Hex, WideCharactersBeyondAsciiAreNeitherDigitsNorSeparators) {
  // U+FF10 (fullwidth 0) and U+0130 fold to ASCII in some tables; U+0120 and U+013A end
  // in the byte of ' ' and ':'.
  for (wchar_t c : {L'\xFF10', L'\x0130', L'\x0120', L'\x013A'}) {
    EXPECT_EQ(HexDigitValue(c), -1);
    const std::wstring text = std::wstring(L"00") + c + L"11";
    Bytes out;
    EXPECT_FALSE(ParseHexBytes(std::wstring_view(text), kHexSpaced, &out));
  }
  EXPECT_EQ(HexPairOrZero(L'\xFF11', L'F'), 0x0F);
}

TEST(Hex, DecodeWritesOnlyWhatFitsAndCountsTheRest) {
  uint8_t pin[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size_t count = 0;
  ASSERT_TRUE(DecodeHex(std::string_view("0102030405"), kHexDigitsOnly, pin, sizeof pin, &count));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(pin[0], 0xEE) << "bytes that do not fit are not written at all";
  ASSERT_TRUE(DecodeHex(std::string_view("0102"), kHexDigitsOnly, pin, sizeof pin, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(pin[0], 0x01);
  EXPECT_EQ(pin[1], 0x02);
  EXPECT_EQ(pin[2], 0xEE);
  EXPECT_FALSE(DecodeHex(std::string_view("01G2"), kHexDigitsOnly, pin, sizeof pin, &count));
  EXPECT_EQ(pin[0], 0x01) << "a refused text writes nothing";
}

TEST(Hex, NumbersAreOneToEightDigitsAndNothingElse) {
  struct {
    const char* text;
    bool ok;
    uint32_t value;
  } const kNumbers[] = {
      {"0", true, 0},     {"fFfFfFfF", true, 0xFFFFFFFF}, {"1a", true, 0x1A}, {"", false, 0},
      {"123456789", false, 0}, {"0x1", false, 0},         {" 1", false, 0},   {"-1", false, 0},
  };
  for (const auto& n : kNumbers) {
    SCOPED_TRACE(n.text);
    uint32_t v = 77;
    EXPECT_EQ(ParseHexNumber(std::string_view(n.text), &v), n.ok);
    EXPECT_EQ(v, n.ok ? n.value : 77u) << "a refused number leaves the value alone";
    const std::wstring wide(n.text, n.text + std::char_traits<char>::length(n.text));
    EXPECT_EQ(ParseHexNumber(std::wstring_view(wide), &v), n.ok);
  }
}

TEST(Hex, PairsWithANonDigitCountItAsZero) {
  EXPECT_EQ(HexPairOrZero(L'A', L'f'), 0xAF);
  EXPECT_EQ(HexPairOrZero(L'G', L'1'), 0x01);
  EXPECT_EQ(HexPairOrZero(L'1', L'\0'), 0x10);
}

TEST(Hex, Writers) {
  const uint8_t b[] = {0x00, 0x9A, 0xF1};
  EXPECT_EQ(HexText(b, 3), "00 9A F1");
  EXPECT_EQ(HexText(b, 3, ""), "009AF1");
  EXPECT_EQ(HexText(b, 0), "");
  EXPECT_EQ(WideHexText(b, 3), L"009AF1");
  EXPECT_EQ(WideHexText(b, 3, HexCase::kLower, L", "), L"00, 9a, f1");
  char narrow[3] = {};
  EXPECT_EQ(WriteHexByte(narrow, 0xC4, HexCase::kLower), narrow + 2);
  EXPECT_STREQ(narrow, "c4");
  std::string s = "x";
  AppendHexByte(&s, 0x0B);
  EXPECT_EQ(s, "x0B");
}

TEST(Wipe, TextIsZeroedOverItsWholeBufferAndEmptied) {
  std::wstring text(40, L'7');
  text.resize(3);  // the cut tail stays in the buffer
  const wchar_t* buffer = text.data();
  const size_t capacity = text.capacity();
  WipeText(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), buffer);
  for (size_t i = 0; i <= capacity; ++i) EXPECT_EQ(buffer[i], L'\0') << i;
  SecureWipe(nullptr, 4);  // nothing to wipe: no fault
}

}  // namespace
