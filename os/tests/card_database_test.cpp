// The card database: file format, errors with line numbers, ATR/mask matching, the ATR
// length rule of SCardListCardsW, and the database shipped with the system.
#include "os/card_database.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "os/tests/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes H(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

const Bytes kMifare1k = H("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A");
const Bytes kMifare4k = H("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 02 00 00 00 00 69");
const Bytes kDesfire = H("3B 81 80 01 80 80");
const Bytes kSicrypt = H("3B 9C 96 81 31 FE 45 80 57 53 49 43 52 59 50 54 82 90 00 92");


TEST(CardDatabase, ParsesNamesAtrsAndMasksSkippingCommentsAndBlankLines) {
  os::CardDatabase db;
  std::string error;
  ASSERT_TRUE(db.Parse("\xEF\xBB\xBF# comment\r\n"
                       "\n"
                       "   # indented comment\n"
                       "  NXP MIFARE 1k | 3B8F8001804F0CA000000306030001000000006A |"
                       " FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF\r\n"
                       "Caf\xC3\xA9 card|3B 02 14 50|FF FF 00 FF",
                       &error))
      << error;
  ASSERT_EQ(db.Entries().size(), 2u);
  EXPECT_EQ(db.Entries()[0].name, L"NXP MIFARE 1k");
  EXPECT_EQ(db.Entries()[0].atr, kMifare1k);
  EXPECT_EQ(db.Entries()[0].mask, Bytes(20, 0xFF));
  EXPECT_EQ(db.Entries()[1].name, L"Caf\u00E9 card");
  EXPECT_EQ(db.Entries()[1].atr, H("3B021450"));
  EXPECT_EQ(db.Entries()[1].mask, H("FFFF00FF"));
}

struct BadLine {
  const char* text;
  const char* expected;  // substring of the error
};

class CardDatabaseErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(CardDatabaseErrors, ReportLineNumberAndLeaveDatabaseUnchanged) {
  os::CardDatabase db;
  std::string error;
  ASSERT_TRUE(db.Parse("Good | 3B 00 | FF FF\n", &error));
  const std::string text = std::string("# header\nOther | 3B 01 00 | FF FF FF\n") + GetParam().text;
  EXPECT_FALSE(db.Parse(text, &error));
  EXPECT_NE(error.find("line 3: "), std::string::npos) << error;
  EXPECT_NE(error.find(GetParam().expected), std::string::npos) << error;
  ASSERT_EQ(db.Names(), std::vector<std::wstring>{L"Good"});
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, CardDatabaseErrors,
    ::testing::Values(BadLine{"just a name", "expected"},
                      BadLine{"Name | 3B 00", "expected"},
                      BadLine{"Name | 3B 00 | FF FF | extra", "more than three fields"},
                      BadLine{" | 3B 00 | FF FF", "empty card name"},
                      BadLine{"Name | 3B 0G | FF FF", "bad hex digit 'G'"},
                      BadLine{"Name | 3B 0 | FF FF", "odd number of hex digits"},
                      BadLine{"Name | 3B 00 | FF", "differ in length (2 and 1 bytes)"},
                      BadLine{"Name | | ", "ATR shorter than 2 bytes"},
                      BadLine{"Name | 3B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                              " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | FF",
                              "ATR longer than 36 bytes (37)"},
                      BadLine{"Bad \xC3 utf | 3B 00 | FF FF", "not valid UTF-8"},
                      BadLine{"Name\twith tab\x01 | 3B 00 | FF FF", "not valid UTF-8"}));

TEST(CardDatabase, RefusesOverlongNames) {
  os::CardDatabase db;
  std::string error;
  EXPECT_TRUE(db.Parse(std::string(255, 'n') + " | 3B 00 | FF FF", &error)) << error;
  EXPECT_FALSE(db.Parse(std::string(256, 'n') + " | 3B 00 | FF FF", &error));
  EXPECT_NE(error.find("line 1: card name longer than 255"), std::string::npos) << error;
}

TEST(CardDatabase, MatchesByLengthAndMaskInFileOrderListingEachNameOnce) {
  os::CardDatabase db;
  std::string error;
  ASSERT_TRUE(db.Parse("Any 4-byte 3B | 3B 00 00 00 | FF 00 00 00\n"
                       "Exact        | 3B 02 14 50 | FF FF FF FF\n"
                       "Low nibble   | 3B 02 14 5F | FF FF FF F0\n"
                       "Exact        | 3B 02 14 51 | FF FF FF FF\n"
                       "Three bytes  | 3B 02 14    | FF FF FF\n",
                       &error))
      << error;
  const Bytes atr = H("3B 02 14 50");
  EXPECT_EQ(db.Match(atr.data(), atr.size()),
            (std::vector<std::wstring>{L"Any 4-byte 3B", L"Exact", L"Low nibble"}));
  // The second line of "Exact" matches after "Low nibble": order is that of the lines.
  const Bytes other = H("3B 02 14 51");
  EXPECT_EQ(db.Match(other.data(), other.size()),
            (std::vector<std::wstring>{L"Any 4-byte 3B", L"Low nibble", L"Exact"}));
  const Bytes longer = H("3B 02 14 50 00");
  EXPECT_TRUE(db.Match(longer.data(), longer.size()).empty());
  EXPECT_EQ(db.Match(atr.data(), 3), std::vector<std::wstring>{L"Three bytes"});
  EXPECT_TRUE(db.Match(nullptr, 4).empty());

  EXPECT_TRUE(db.Matches(L"Exact", other.data(), other.size()));
  EXPECT_FALSE(db.Matches(L"Exact", H("3B 02 14 52").data(), 4));
  EXPECT_FALSE(db.Matches(L"Unknown", atr.data(), atr.size()));
  EXPECT_EQ(db.Names(), (std::vector<std::wstring>{L"Any 4-byte 3B", L"Exact", L"Low nibble",
                                                   L"Three bytes"}));
}

TEST(CardDatabase, EntriesBuiltInCodeGetAFullMaskWhenTheirsIsShort) {
  os::CardDatabase db({{L"Coded", H("3B 02 14 50"), {}}});
  const Bytes atr = H("3B 02 14 50");
  EXPECT_TRUE(db.Matches(L"Coded", atr.data(), atr.size()));
  EXPECT_FALSE(db.Matches(L"Coded", H("3B 02 14 51").data(), 4));
}

TEST(CardDatabase, LoadFileReportsThePathAndTheLine) {
  os_test::TempDir dir("carddb");
  os::CardDatabase db;
  std::string error;
  const std::string good =
      dir.Write("good.txt", "# ok\nDESfire | 3B 81 80 01 80 80 | FF FF FF FF FF FF\n");
  ASSERT_TRUE(db.LoadFile(good, &error)) << error;
  EXPECT_EQ(db.Names(), std::vector<std::wstring>{L"DESfire"});

  const std::string bad =
      dir.Write("bad.txt", "DESfire | 3B 81 80 01 80 80 | FF FF FF FF FF FF\nbroken\n");
  EXPECT_FALSE(db.LoadFile(bad, &error));
  EXPECT_EQ(error.rfind(bad + ": line 2: ", 0), 0u) << error;
  EXPECT_EQ(db.Names(), std::vector<std::wstring>{L"DESfire"});

  EXPECT_FALSE(db.LoadFile((dir.path() / "missing.txt").string(), &error));
  EXPECT_NE(error.find("missing.txt: cannot open"), std::string::npos) << error;
}

struct AtrCase {
  const char* name;
  Bytes atr;
  size_t expected;
};

class AtrLengthTest : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AtrLengthTest, FollowsTheAtrStructure) {
  Bytes buffer = GetParam().atr;
  buffer.resize(36, 0xEE);  // trailing bytes that do not belong to the ATR
  EXPECT_EQ(os::AtrLength(buffer.data(), buffer.size()), GetParam().expected);
  if (GetParam().expected != 0) {
    // Exactly the ATR's bytes are enough; one byte fewer is not.
    EXPECT_EQ(os::AtrLength(GetParam().atr.data(), GetParam().expected), GetParam().expected);
    EXPECT_EQ(os::AtrLength(GetParam().atr.data(), GetParam().expected - 1), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Atrs, AtrLengthTest,
    ::testing::Values(
        AtrCase{"MifareClassic1k", kMifare1k, 20}, AtrCase{"Desfire", kDesfire, 6},
        AtrCase{"Sicrypt", kSicrypt, 20},
        AtrCase{"T0OnlyNoTck", H("3B 02 14 50"), 4},
        AtrCase{"T0WithTa1Tb1Tc1NoTck", H("3B 72 11 22 33 44 55"), 7},
        AtrCase{"T15IndicatedHasTck", H("3B 80 0F 8F"), 4},  // TD1 names T=15 only
        AtrCase{"LongerThanIsoAllows",
                H("3B FF 00 00 00 F1 00 00 00 F1 00 00 00 F1 00 00 00 01"), 0},
        AtrCase{"ChainRunsPastTheEnd", H("3B EE"), 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(AtrLength, NeedsTsAndT0) {
  const Bytes atr = H("3B 00");
  EXPECT_EQ(os::AtrLength(atr.data(), 2), 2u);
  EXPECT_EQ(os::AtrLength(atr.data(), 1), 0u);
  EXPECT_EQ(os::AtrLength(nullptr, 36), 0u);
}

TEST(CardDatabasePath, EnvironmentVariableOverridesTheShippedFile) {
  os_test::ScopedEnv env("VORNIK_CARD_DATABASE", nullptr);
  const std::string shipped = os::CardDatabasePath();
  EXPECT_NE(shipped.find("carddb.txt"), std::string::npos) << shipped;
  setenv("VORNIK_CARD_DATABASE", "/somewhere/else.txt", 1);
  EXPECT_EQ(os::CardDatabasePath(), "/somewhere/else.txt");
  setenv("VORNIK_CARD_DATABASE", "", 1);
  EXPECT_EQ(os::CardDatabasePath(), shipped);
}

// The shipped database: every family's ATR names a card whose first name carries the key
// that card detection looks for.
TEST(ShippedCardDatabase, NamesEveryFamilyWithItsKey) {
  os_test::ScopedEnv env("VORNIK_CARD_DATABASE", nullptr);
  os::CardDatabase db;
  std::string error;
  ASSERT_TRUE(db.LoadFile(os::CardDatabasePath(), &error)) << error;

  struct Family {
    Bytes atr;
    const wchar_t* key;
  };
  const std::vector<Family> families = {
      {kSicrypt, L"Infineon SICRYPT"},
      {H("3B 9B 96 81 31 FE 45 80 56 50 52 4F 54 4F 53 82 90 00 C7"), L"PROTOS"},
      {H("3B 9A 96 81 31 FE 45 80 55 69 64 43 4F 53 82 90 00 92"), L"idCOS"},
      {kMifare1k, L"MIFARE 1k"},
      {kMifare4k, L"MIFARE"},
      {kDesfire, L"DESfire"},
      {H("3B FA 13 00 00 81 31 FE 45 51 56 42 41 2D 4A 43 4F 50 33 EE"), L"QVBA"},
      {H("3B F9 13 00 00 81 31 FE 45 4A 43 4F 50 32 34 32 52 32 A3"), L"JCOP"},
  };
  for (const auto& f : families) {
    // Each ATR is well formed: its structure gives its full length.
    EXPECT_EQ(os::AtrLength(f.atr.data(), f.atr.size()), f.atr.size());
    const auto names = db.Match(f.atr.data(), f.atr.size());
    ASSERT_FALSE(names.empty());
    EXPECT_NE(names.front().find(f.key), std::wstring::npos);
  }
  // The SICRYPT emulator's ATR is the first SICRYPT entry of the file.
  for (const auto& e : db.Entries()) {
    if (e.name.find(L"Infineon SICRYPT") != std::wstring::npos) {
      EXPECT_EQ(e.atr, kSicrypt);
      break;
    }
  }
  // Only the first name decides the family: no ATR may name two families.
  const auto desfire = db.Match(kDesfire.data(), kDesfire.size());
  for (const auto& n : desfire) EXPECT_EQ(n.find(L"MIFARE"), std::wstring::npos);
}

}  // namespace
