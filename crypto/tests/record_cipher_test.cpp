// The record stream cipher and HexPairToByte.
//
// The known-answer table was computed once from the cipher's definition by an independent
// reference (key expansion, RC4 key scheduling, the 16-entry keystream generator) and is
// checked in as data: cards and stored values enciphered by earlier installations must keep
// deciphering to the same bytes.

#include "crypto/record_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/tests/hex.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Hex;
using crypto_test::ToHex;

// Key bytes (i * 37 + 11) mod 256, for the long keys of the table.
Bytes GeneratedKey(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i * 37 + 11);
  return k;
}

Bytes State(const Bytes& key) {
  Bytes s(256);
  EXPECT_TRUE(CipherKeySetup(s.data(), key.data(), static_cast<int>(key.size())));
  return s;
}

// A record's three strings with their terminators, and eight more bytes.
const std::string kPlain = "Administrator" + std::string(1, '\0') + "WORKGROUP" +
                           std::string(1, '\0') + "P@ssw0rd-2024!" + std::string(1, '\0') +
                           std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8);

struct KnownAnswer {
  const char* name;
  Bytes key;
  const char* stateHead;  // first 16 state bytes, the ones the keystream uses
  const char* cipher;     // kPlain enciphered
};

std::vector<KnownAnswer> KnownAnswers() {
  return {
      {"one byte 00", Hex("00"), "0023032B090B41E5202486623B22AD99",
       "EC6D88EF654D5154514554E949E5B20E13706C764F5E6B206B4B58DE923B716F09D710090F2224232339083F"
       "050DE2"},
      {"one byte FF", Hex("FF"), "2ABB51656A8958065B9427570C41E78F",
       "10253CE0E7FD752C17465E0A23270C65C62E6D0A143F0B41D917E7E72F6758EB21D55ABD6C700C5888E55823"
       "6F218E"},
      {"three bytes", Hex("A1B2C3"), "B954314DCA5DED458B83529A48E2FA87",
       "BB9E3FA33A93F02937248E953A541AADD581A5D97E080D5DCABA9EF0F4648839E7B9BB7AD6BBE24D494AE18F"
       "5137E5"},
      {"ATR and card identifier",
       Hex("3B8F8001804F0CA000000306030001000000006A" "04A1B2C3D4E5F600"),
       "0AF04DFD9E29C2090244A81120143CAB",
       "E96E4499C6943765824130F136026B5BFA415650BF69799ECE7C62625E9BEC29041B9B7625BF144D28A91210"
       "C70C16"},
      {"256 bytes", GeneratedKey(256), "213C9310EA48E780BBF0A35118112C4F",
       "AB2BFECA4F2694553D30483E82EAB063D21A56B5001AC34F7CA794C86F21822CC7A1B0631800F0F0F12E2FE3"
       "E24994"},
      {"257 bytes", GeneratedKey(257), "004798224C59F175308C3D1F18E46067",
       "59FC2A69534B2AEC07514928351F75C3323EB632C3121C3D600C2A2A55456D7B585550C378668C756145335D"
       "E1E260"},
      {"300 bytes", GeneratedKey(300), "3E1133050E73EEDCCA97A70D2E623AF8",
       "7275437863576265AE12710DD5EE6DB7BC468DC5B7895E33327EB97E660A8A751750DE50312CEE2E102C3909"
       "3F0B34"},
      {"600 bytes", GeneratedKey(600), "716F20EAD3000D22DC91F36C83554632",
       "73440164FF4B35180341A700F1EA84DE7098123DA5583F4662D11C1C773D34B8F1123D10C70155D347226F51"
       "50D584"},
  };
}

TEST(RecordCipher, KnownAnswers) {
  for (const KnownAnswer& k : KnownAnswers()) {
    SCOPED_TRACE(k.name);
    const Bytes state = State(k.key);
    EXPECT_EQ(ToHex(state.data(), 16), k.stateHead);
    Bytes data(kPlain.begin(), kPlain.end());
    Bytes out(data.size());
    CipherCrypt(state.data(), data.data(), static_cast<int>(data.size()), out.data());
    EXPECT_EQ(ToHex(out), k.cipher);
    EXPECT_EQ(data, Bytes(kPlain.begin(), kPlain.end())) << "input changed";
    // Deciphering in place (no output buffer) returns the record.
    CipherCrypt(state.data(), out.data(), static_cast<int>(out.size()), nullptr);
    EXPECT_EQ(out, data);
  }
}

// The whole permutation for a short key and for one above 256 bytes (the nibble-swapped
// start), not only the 16 entries the keystream reads.
TEST(RecordCipher, FullStates) {
  EXPECT_EQ(ToHex(State(Hex("A1B2C3"))),
            "B954314DCA5DED458B83529A48E2FA8728818C29BEC6DEBA71256A178608023798B66F791943D321"
            "7514A91057C4A496B04A11E8F918AE5F621C0572632E9BDA1500905076E301CE6B3EFBE606F0FD4C"
            "8A1EC273566C20A8307823FF493B1B9EAC3A7EB8EE614B12F4FE24477B80A589AB39273C55823D26"
            "ECB7D5C02F32342CDD8FC32BBB91F1367CEA098DDC66C7167AF27DD7E138BFC5D9ADF633AF69B1FC"
            "B3B40FE503A30D93B5925B670A1D9D0CA2CF7F35D0D1C18477BC049CEFA6650B991364DF94C85ECD"
            "4F46D46022072AAAC9519F0E53F81A956EF3B259E0743FE9414ED85AEB58E7858E421FDBF744CCA1"
            "F5D25C682DBD6D7040CBA7D6A0E49788");
  EXPECT_EQ(ToHex(State(GeneratedKey(300))),
            "3E1133050E73EEDCCA97A70D2E623AF8FD858C92E74DA84CE51D474FD9A0C6DE842B4616B0A1297E"
            "6C43EAB68EBC78513B575E1A02035608D436F98D3735869A8852C1B57115995459AE801CB783FBFC"
            "10E85CD39331411428DB774B61907D20E90C637B6EE422E65FA4F3CF30DF825D4E27E1ECEDDD3F04"
            "D274BB9B3C87B3C31E325339216700192A505A6D25A2E0ABDA7C0BF0651F2F89BD6FC7069194EB8A"
            "C0A96AD095CC7948C469ACD1F4C9CB07B9F2D8C2D613983D9EBECEFFADD5092D1760CDF6E37512BF"
            "448F646BF5B29DD768EF9F24B1E20A40723855B8BA7AB4347F1BA30F8BFE427649C81801F14A2C81"
            "5BC59CFAAF2645A623AA709658A5F766");
}

TEST(RecordCipher, ShortKeyEqualsItsRepetition) {
  const Bytes key = Hex("A1B2C3");
  Bytes repeated(255);
  for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = key[i % 3];
  EXPECT_EQ(State(key), State(repeated));
}

TEST(RecordCipher, EveryCallStartsTheKeystreamAfresh) {
  const Bytes state = State(Hex("0102030405060708"));
  const Bytes state0 = state;
  Bytes a(100, 0x00), b(100, 0x00);
  CipherCrypt(state.data(), a.data(), 100, nullptr);
  CipherCrypt(state.data(), b.data(), 100, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Bytes(100, 0x00));
  EXPECT_EQ(state, state0) << "CipherCrypt changed the state";
  // A prefix of a longer call is the shorter call.
  Bytes c(10, 0x00);
  CipherCrypt(state.data(), c.data(), 10, nullptr);
  EXPECT_EQ(c, Bytes(a.begin(), a.begin() + 10));
}

TEST(RecordCipher, NothingHappensForEmptyInput) {
  const Bytes state = State(Hex("01"));
  uint8_t byte = 0x5A;
  CipherCrypt(state.data(), &byte, 0, nullptr);
  CipherCrypt(state.data(), &byte, -3, nullptr);
  CipherCrypt(nullptr, &byte, 1, nullptr);
  EXPECT_EQ(byte, 0x5A);
}

// A key that is present with length 0 (no card detected yet) is refused so that the
// caller fails; the state is then the identity, never left as it was.
TEST(RecordCipher, RefusedKeys) {
  const Bytes key = Hex("0102");
  Bytes identity(256);
  for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    const uint8_t* key;
    int length;
  };
  const Case kCases[] = {{"present, length 0", key.data(), 0},
                         {"negative length", key.data(), -1},
                         {"missing key, length 2", nullptr, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes state(256, 0xEE);
    EXPECT_FALSE(CipherKeySetup(state.data(), c.key, c.length));
    EXPECT_EQ(state, identity);
  }
  EXPECT_FALSE(CipherKeySetup(nullptr, key.data(), 2));
}

// No key at all: a time-seeded pseudo-random key; the state is still a permutation.
TEST(RecordCipher, NoKeyGivesAPermutation) {
  Bytes state(256);
  ASSERT_TRUE(CipherKeySetup(state.data(), nullptr, 0));
  Bytes sorted = state;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 256; ++i) ASSERT_EQ(sorted[i], i);
}

TEST(HexPairToByte, Digits) {
  struct Row {
    char high, low;
    uint8_t value;
  };
  static const Row kRows[] = {
      {'1', 'f', 0x1F}, {'1', 'F', 0x1F}, {'g', '1', 0x01}, {'0', '0', 0x00}, {'9', '9', 0x99},
      {'A', 'a', 0xAA}, {'f', 'F', 0xFF}, {'F', '0', 0xF0}, {'G', 'z', 0x00}, {' ', '7', 0x07},
      {'/', ':', 0x00}, {'@', '`', 0x00}, {'\0', 'b', 0x0B}, {'\xB5', 'c', 0x0C},
  };
  for (const Row& r : kRows) {
    EXPECT_EQ(HexPairToByte(r.high, r.low), r.value) << "'" << r.high << r.low << "'";
  }
}

}  // namespace
