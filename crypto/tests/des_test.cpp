// Known answers and the documented rules of the exported DES functions.

#include "crypto/des.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "crypto/tests/hex.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Hex;
using crypto_test::ToHex;

using Schedule = std::array<int, kDesScheduleInts>;

Schedule MakeSchedule(const Bytes& key, int mode) {
  Schedule s{};
  EXPECT_EQ(KeyInit(key.data(), static_cast<int>(key.size()), mode, s.data()), 0);
  return s;
}

std::string EcbHex(const Bytes& key, int mode, const Bytes& in) {
  const Schedule s = MakeSchedule(key, mode);
  Bytes out(in.size());
  EXPECT_EQ(DES_ECB(in.data(), static_cast<int>(in.size()), out.data(), s.data()), 0);
  return ToHex(out);
}

// One block through every path that enciphers it: DES_ECB, _des, and DES_CBC with a zero
// chaining value; and back through the decryption schedule.
void ExpectSingleBlock(const std::string& keyHex, const std::string& plainHex,
                       const std::string& cipherHex) {
  SCOPED_TRACE("key " + keyHex + " plaintext " + plainHex);
  const Bytes key = Hex(keyHex), plain = Hex(plainHex);
  EXPECT_EQ(EcbHex(key, 0, plain), cipherHex);

  const Schedule enc = MakeSchedule(key, 0);
  Bytes out(8);
  _des(plain.data(), out.data(), enc.data() + 1);
  EXPECT_EQ(ToHex(out), cipherHex);

  uint8_t iv[8] = {};
  ASSERT_EQ(DES_CBC(plain.data(), 8, iv, out.data(), enc.data()), 0);
  EXPECT_EQ(ToHex(out), cipherHex);
  EXPECT_EQ(ToHex(iv, 8), cipherHex);

  EXPECT_EQ(EcbHex(key, 1, Hex(cipherHex)), plainHex);
}

// ---- known answers ----

// FIPS 81, appendix B (ECB) and appendix C (CBC): key 0123456789ABCDEF, the plaintext
// "Now is the time for all ".
TEST(DesKnownAnswer, Fips81Examples) {
  const Bytes key = Hex("0123456789ABCDEF");
  const std::string text = "Now is the time for all ";
  const Bytes plain(text.begin(), text.end());

  EXPECT_EQ(EcbHex(key, 0, plain), "3FA40E8A984D4815" "6A271787AB8883F9" "893D51EC4B563B53");

  const Schedule enc = MakeSchedule(key, 0);
  Bytes iv = Hex("1234567890ABCDEF");
  Bytes out(plain.size());
  ASSERT_EQ(DES_CBC(plain.data(), 24, iv.data(), out.data(), enc.data()), 0);
  EXPECT_EQ(ToHex(out), "E5C7CDDE872BF27C" "43E934008C389C0F" "683788499A7C05F6");
  EXPECT_EQ(ToHex(iv), "683788499A7C05F6");

  const Schedule dec = MakeSchedule(key, 1);
  iv = Hex("1234567890ABCDEF");
  Bytes back(out.size());
  ASSERT_EQ(DES_CBC(out.data(), 24, iv.data(), back.data(), dec.data()), 0);
  EXPECT_EQ(back, plain);
  EXPECT_EQ(ToHex(iv), "683788499A7C05F6");
}

// NIST SP 800-17, variable plaintext known answer test: key 01..01 (all key bits zero), the
// plaintext a single set bit, from the most significant one down.
TEST(DesKnownAnswer, Sp800_17VariablePlaintext) {
  static const char* const kCipher[64] = {
      "95F8A5E5DD31D900", "DD7F121CA5015619", "2E8653104F3834EA", "4BD388FF6CD81D4F",
      "20B9E767B2FB1456", "55579380D77138EF", "6CC5DEFAAF04512F", "0D9F279BA5D87260",
      "D9031B0271BD5A0A", "424250B37C3DD951", "B8061B7ECD9A21E5", "F15D0F286B65BD28",
      "ADD0CC8D6E5DEBA1", "E6D5F82752AD63D1", "ECBFE3BD3F591A5E", "F356834379D165CD",
      "2B9F982F20037FA9", "889DE068A16F0BE6", "E19E275D846A1298", "329A8ED523D71AEC",
      "E7FCE22557D23C97", "12A9F5817FF2D65D", "A484C3AD38DC9C19", "FBE00A8A1EF8AD72",
      "750D079407521363", "64FEED9C724C2FAF", "F02B263B328E2B60", "9D64555A9A10B852",
      "D106FF0BED5255D7", "E1652C6B138C64A5", "E428581186EC8F46", "AEB5F5EDE22D1A36",
      "E943D7568AEC0C5C", "DF98C8276F54B04B", "B160E4680F6C696F", "FA0752B07D9C4AB8",
      "CA3A2B036DBC8502", "5E0905517BB59BCF", "814EEB3B91D90726", "4D49DB1532919C9F",
      "25EB5FC3F8CF0621", "AB6A20C0620D1C6F", "79E90DBC98F92CCA", "866ECEDD8072BB0E",
      "8B54536F2F3E64A8", "EA51D3975595B86B", "CAFFC6AC4542DE31", "8DD45A2DDF90796C",
      "1029D55E880EC2D0", "5D86CB23639DBEA9", "1D1CA853AE7C0C5F", "CE332329248F3228",
      "8405D1ABE24FB942", "E643D78090CA4207", "48221B9937748A23", "DD7C0BBD61FAFD54",
      "2FBC291A570DB5C4", "E07C30D7E4E26E12", "0953E2258E8E90A1", "5B711BC4CEEBF2EE",
      "CC083F1E6D9E85F6", "D2FD8867D50D2DFE", "06E7EA22CE92708F", "166B40B44ABA4BD6"};
  for (int bit = 0; bit < 64; ++bit) {
    Bytes plain(8, 0);
    plain[bit / 8] = static_cast<uint8_t>(0x80 >> (bit % 8));
    ExpectSingleBlock("0101010101010101", ToHex(plain), kCipher[bit]);
  }
}

// NIST SP 800-17, variable key known answer test: plaintext zero, the key a single set key
// bit (parity bits skipped) with every other byte 01.
TEST(DesKnownAnswer, Sp800_17VariableKey) {
  static const char* const kCipher[56] = {
      "95A8D72813DAA94D", "0EEC1487DD8C26D5", "7AD16FFB79C45926", "D3746294CA6A6CF3",
      "809F5F873C1FD761", "C02FAFFEC989D1FC", "4615AA1D33E72F10", "2055123350C00858",
      "DF3B99D6577397C8", "31FE17369B5288C9", "DFDD3CC64DAE1642", "178C83CE2B399D94",
      "50F636324A9B7F80", "A8468EE3BC18F06D", "A2DC9E92FD3CDE92", "CAC09F797D031287",
      "90BA680B22AEB525", "CE7A24F350E280B6", "882BFF0AA01A0B87", "25610288924511C2",
      "C71516C29C75D170", "5199C29A52C9F059", "C22F0A294A71F29F", "EE371483714C02EA",
      "A81FBD448F9E522F", "4F644C92E192DFED", "1AFA9A66A6DF92AE", "B3C1CC715CB879D8",
      "19D032E64AB0BD8B", "3CFAA7A7DC8720DC", "B7265F7F447AC6F3", "9DB73B3C0D163F54",
      "8181B65BABF4A975", "93C9B64042EAA240", "5570530829705592", "8638809E878787A0",
      "41B9A79AF79AC208", "7A9BE42F2009A892", "29038D56BA6D2745", "5495C6ABF1E5DF51",
      "AE13DBD561488933", "024D1FFA8904E389", "D1399712F99BF02E", "14C1D7C1CFFEC79E",
      "1DE5279DAE3BED6F", "E941A33F85501303", "DA99DBBC9A03F379", "B7FC92F91D8E92E9",
      "AE8E5CAA3CA04E85", "9CC62DF43B6EED74", "D863DBB5C59A91A0", "A1AB2190545B91D7",
      "0875041E64C570F7", "5A594528BEBEF1CC", "FCDB3291DE21F0C0", "869EFD7F9F265A09"};
  int row = 0;
  for (int bit = 0; bit < 64; ++bit) {
    if (bit % 8 == 7) continue;  // parity bit
    Bytes key(8, 0x01);
    key[bit / 8] = static_cast<uint8_t>(0x80 >> (bit % 8));
    ASSERT_TRUE(IsKeyParity(key.data(), 8));
    ExpectSingleBlock(ToHex(key), "0000000000000000", kCipher[row++]);
  }
  EXPECT_EQ(row, 56);
}

// NIST SP 800-17, substitution table known answer test (the NBS validation set that
// exercises every S-box entry path).
TEST(DesKnownAnswer, Sp800_17SubstitutionTable) {
  struct Row {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  static const Row kRows[] = {
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
      {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
      {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
      {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
      {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
      {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
      {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
      {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
      {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
      {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
  };
  for (const Row& r : kRows) ExpectSingleBlock(r.key, r.plain, r.cipher);
}

// The NBS validation triples that come before the substitution set (all-zero and all-one
// keys and blocks, repeated bytes), parity bits included as published.
TEST(DesKnownAnswer, NbsValidationTriples) {
  ExpectSingleBlock("0000000000000000", "0000000000000000", "8CA64DE9C1B123A7");
  ExpectSingleBlock("FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58");
  ExpectSingleBlock("3000000000000000", "1000000000000001", "958E6E627A05557B");
  ExpectSingleBlock("1111111111111111", "1111111111111111", "F40379AB9E0EC533");
  ExpectSingleBlock("0123456789ABCDEF", "1111111111111111", "17668DFC7292532D");
  ExpectSingleBlock("1111111111111111", "0123456789ABCDEF", "8A5AE1F81AB8F2DD");
  ExpectSingleBlock("FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4");
}

// ---- triple DES ----

TEST(TripleDes, EqualHalvesEqualSingleDes) {
  const Bytes half = Hex("0123456789ABCDEF");
  Bytes key = half;
  key.insert(key.end(), half.begin(), half.end());
  const std::string text = "Now is the time for all ";
  const Bytes plain(text.begin(), text.end());
  EXPECT_EQ(EcbHex(key, 0, plain), EcbHex(half, 0, plain));

  const Schedule triple = MakeSchedule(key, 0);
  const Schedule single = MakeSchedule(half, 0);
  Bytes a(24), b(24);
  Bytes ivA = Hex("1234567890ABCDEF"), ivB = ivA;
  ASSERT_EQ(DES_CBC(plain.data(), 24, ivA.data(), a.data(), triple.data()), 0);
  ASSERT_EQ(DES_CBC(plain.data(), 24, ivB.data(), b.data(), single.data()), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ivA, ivB);
}

// Two-key EDE through the single-DES functions: E(K1), D(K2), E(K1) with the first and
// second sub-key tables of one schedule.
TEST(TripleDes, IsEncryptDecryptEncrypt) {
  const Bytes key = Hex("0123456789ABCDEF FEDCBA9876543210");
  const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.end());
  const Bytes plain = Hex("4E6F772069732074");

  const Schedule e1 = MakeSchedule(k1, 0), d2 = MakeSchedule(k2, 1);
  Bytes step1(8), step2(8), expected(8);
  _des(plain.data(), step1.data(), e1.data() + 1);
  _des(step1.data(), step2.data(), d2.data() + 1);
  _des(step2.data(), expected.data(), e1.data() + 1);

  const Schedule enc = MakeSchedule(key, 0);
  Bytes out(8);
  _ddes(plain.data(), out.data(), enc.data() + 1);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(EcbHex(key, 0, plain), ToHex(expected));
  // The second table alone is single DES with K2 in decryption order.
  _des(step1.data(), out.data(), enc.data() + 33);
  EXPECT_EQ(out, step2);

  const Schedule dec = MakeSchedule(key, 1);
  _ddes(expected.data(), out.data(), dec.data() + 1);
  EXPECT_EQ(out, plain);
}

// ---- key schedule ----

// Header and result for each key length and mode: only 8 and 16 are keys; mode 1 and
// only mode 1 means decryption.
TEST(DesKeyInit, HeaderAndLengthRules) {
  struct Row {
    int length, mode, result, header;
  };
  static const Row kRows[] = {
      {8, 0, 0, 8},    {8, 1, 0, -8},   {8, 2, 0, 8},    {8, -1, 0, 8},
      {16, 0, 0, 16},  {16, 1, 0, -16}, {16, 7, 0, 16},  {0, 0, -1, 0},
      {7, 0, -1, 0},   {9, 1, -1, 0},   {15, 0, -1, 0},  {24, 0, -1, 0},
      {32, 1, -1, 0},  {-8, 0, -1, 0},
  };
  const Bytes key = Hex("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567 0011223344556677");
  for (const Row& r : kRows) {
    SCOPED_TRACE("length " + std::to_string(r.length) + " mode " + std::to_string(r.mode));
    Schedule s;
    s.fill(0x5A5A5A5A);
    EXPECT_EQ(KeyInit(key.data(), r.length, r.mode, s.data()), r.result);
    if (r.result == 0) {
      EXPECT_EQ(s[0], r.header);
    } else {
      for (int v : s) ASSERT_EQ(v, 0x5A5A5A5A) << "schedule touched";
    }
  }
  Schedule s{};
  EXPECT_EQ(KeyInit(nullptr, 8, 0, s.data()), -1);
  EXPECT_EQ(KeyInit(key.data(), 8, 0, nullptr), -1);
}

// Decryption order is encryption order with the round pairs reversed, and the second table
// of a 16-byte key runs the other way round from the first.
TEST(DesKeyInit, RoundKeyOrder) {
  const Bytes key = Hex("133457799BBCDFF1 0E329232EA6D0D73");
  const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.end());
  const Schedule e1 = MakeSchedule(k1, 0), d1 = MakeSchedule(k1, 1);
  const Schedule e2 = MakeSchedule(k2, 0), d2 = MakeSchedule(k2, 1);
  for (int round = 0; round < 16; ++round) {
    const int back = 15 - round;
    EXPECT_EQ(d1[1 + 2 * round], e1[1 + 2 * back]);
    EXPECT_EQ(d1[2 + 2 * round], e1[2 + 2 * back]);
  }
  const Schedule enc = MakeSchedule(key, 0), dec = MakeSchedule(key, 1);
  for (int i = 1; i <= 32; ++i) {
    EXPECT_EQ(enc[i], e1[i]);
    EXPECT_EQ(enc[32 + i], d2[i]);
    EXPECT_EQ(dec[i], d1[i]);
    EXPECT_EQ(dec[32 + i], e2[i]);
  }
}

TEST(DesKeyInit, ParityBitsAreIgnored) {
  const Bytes key = Hex("0123456789ABCDEF FEDCBA9876543210");
  Bytes flipped = key;
  for (auto& b : flipped) b ^= 0x01;
  EXPECT_EQ(MakeSchedule(key, 0), MakeSchedule(flipped, 0));
  EXPECT_EQ(MakeSchedule(key, 1), MakeSchedule(flipped, 1));
}

// ---- parity ----

// Computed from the rule "a byte with an even number of set bits gets its least
// significant bit flipped".
TEST(DesParity, Table) {
  struct Row {
    const char* key;
    const char* fixed;
    int result;
  };
  static const Row kRows[] = {
      {"0000000000000000", "0101010101010101", -1},
      {"0101010101010101", "0101010101010101", 0},
      {"FEFEFEFEFEFEFEFE", "FEFEFEFEFEFEFEFE", 0},
      {"FFFFFFFFFFFFFFFF", "FEFEFEFEFEFEFEFE", -1},
      {"0123456789ABCDEF", "0123456789ABCDEF", 0},
      {"133457799BBCDFF1", "133457799BBCDFF1", 0},
      {"8000000000000001", "8001010101010101", -1},
      {"7F7F7F7F80808080", "7F7F7F7F80808080", 0},
      {"404142434445464748494A4B4C4D4E4F", "404043434545464649494A4A4C4C4F4F", -1},
      {"0102030405060708090A0B0C0D0E0F10", "0102020404070708080B0B0D0D0E0E10", -1},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.key);
    Bytes key = Hex(r.key);
    const int n = static_cast<int>(key.size());
    EXPECT_EQ(IsKeyParity(key.data(), n), r.result == 0);
    EXPECT_EQ(KeyParity(key.data(), n), r.result);
    EXPECT_EQ(ToHex(key), r.fixed);
    EXPECT_TRUE(IsKeyParity(key.data(), n));
    EXPECT_EQ(KeyParity(key.data(), n), 0);  // a second pass changes nothing
  }
}

TEST(DesParity, OnlyTheGivenLengthIsTouched) {
  Bytes key(8, 0x00);
  EXPECT_EQ(KeyParity(key.data(), 3), -1);
  EXPECT_EQ(ToHex(key), "0101010000000000");
  EXPECT_EQ(KeyParity(key.data(), 0), 0);
  EXPECT_EQ(KeyParity(nullptr, 8), 0);
  EXPECT_TRUE(IsKeyParity(key.data(), 3));
  EXPECT_FALSE(IsKeyParity(key.data(), 4));
}

// The check works on at most 32 bytes; a longer key is refused rather than read past a
// fixed-size copy.
TEST(DesParity, IsKeyParityLengthLimit) {
  const Bytes key(64, 0x01);
  EXPECT_TRUE(IsKeyParity(key.data(), 32));
  EXPECT_FALSE(IsKeyParity(key.data(), 33));
  EXPECT_FALSE(IsKeyParity(key.data(), 64));
  EXPECT_FALSE(IsKeyParity(key.data(), -1));
  EXPECT_FALSE(IsKeyParity(nullptr, 8));
  EXPECT_TRUE(IsKeyParity(key.data(), 0));
}

// ---- buffer functions ----

TEST(DesBuffers, LengthNotAMultipleOfEightWritesNothing) {
  const Schedule s = MakeSchedule(Hex("0123456789ABCDEF"), 0);
  const Bytes in(16, 0x11);
  for (int length : {12, 7, 1, 15, -8}) {
    SCOPED_TRACE(length);
    Bytes out(16, 0xEE);
    Bytes iv(8, 0x22);
    EXPECT_EQ(DES_ECB(in.data(), length, out.data(), s.data()), -1);
    EXPECT_EQ(DES_CBC(in.data(), length, iv.data(), out.data(), s.data()), -1);
    EXPECT_EQ(out, Bytes(16, 0xEE));
    EXPECT_EQ(iv, Bytes(8, 0x22));
  }
}

TEST(DesBuffers, LengthZeroSucceedsAndKeepsTheChainingValue) {
  const Schedule s = MakeSchedule(Hex("0123456789ABCDEF"), 0);
  Bytes out(8, 0xEE);
  Bytes iv(8, 0x22);
  EXPECT_EQ(DES_ECB(nullptr, 0, nullptr, s.data()), 0);
  EXPECT_EQ(DES_CBC(out.data(), 0, iv.data(), out.data(), s.data()), 0);
  EXPECT_EQ(out, Bytes(8, 0xEE));
  EXPECT_EQ(iv, Bytes(8, 0x22));
}

TEST(DesBuffers, MissingPointersAreRefused) {
  const Schedule s = MakeSchedule(Hex("0123456789ABCDEF"), 0);
  Bytes buf(8), iv(8);
  EXPECT_EQ(DES_ECB(nullptr, 8, buf.data(), s.data()), -1);
  EXPECT_EQ(DES_ECB(buf.data(), 8, nullptr, s.data()), -1);
  EXPECT_EQ(DES_ECB(buf.data(), 8, buf.data(), nullptr), -1);
  EXPECT_EQ(DES_CBC(buf.data(), 8, nullptr, buf.data(), s.data()), -1);
  EXPECT_EQ(DES_CBC(buf.data(), 8, iv.data(), buf.data(), nullptr), -1);
}

// One call over n blocks equals n calls of one block with the chaining value carried, for
// both directions, both key lengths and block counts around the two-block stride.
TEST(DesBuffers, CbcChainCarriesAcrossCalls) {
  const Bytes key = Hex("0123456789ABCDEF 23456789ABCDEF01");
  for (int keyLength : {8, 16}) {
    for (int mode : {0, 1}) {
      for (int blocks : {1, 2, 3, 5}) {
        SCOPED_TRACE(testing::Message() << keyLength << " " << mode << " " << blocks);
        const Schedule s = [&] {
          Schedule x{};
          EXPECT_EQ(KeyInit(key.data(), keyLength, mode, x.data()), 0);
          return x;
        }();
        Bytes in(8 * blocks);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 29 + 3);
        Bytes whole(in.size()), pieces(in.size());
        Bytes iv1 = Hex("FEDCBA9876543210"), iv2 = iv1;
        ASSERT_EQ(DES_CBC(in.data(), 8 * blocks, iv1.data(), whole.data(), s.data()), 0);
        for (int b = 0; b < blocks; ++b) {
          ASSERT_EQ(DES_CBC(in.data() + 8 * b, 8, iv2.data(), pieces.data() + 8 * b, s.data()), 0);
        }
        EXPECT_EQ(whole, pieces);
        EXPECT_EQ(iv1, iv2);
        // The chaining value afterwards is the last ciphertext block: the output when
        // enciphering, the input when deciphering.
        const Bytes& cipher = mode == 1 ? in : whole;
        EXPECT_EQ(iv1, Bytes(cipher.end() - 8, cipher.end()));

        Bytes inPlace = in;
        Bytes iv3 = Hex("FEDCBA9876543210");
        ASSERT_EQ(DES_CBC(inPlace.data(), 8 * blocks, iv3.data(), inPlace.data(), s.data()), 0);
        EXPECT_EQ(inPlace, whole);
      }
    }
  }
}

// A header that KeyInit does not make still follows the header rules: single DES unless
// it is +16 or -16, and in CBC above 0 enciphers (the chaining value becomes the output)
// while 0 or below deciphers (it becomes the input).
TEST(DesBuffers, HeaderSelectsTheOperation) {
  Schedule s = MakeSchedule(Hex("0123456789ABCDEF"), 0);
  const Bytes plain = Hex("4E6F772069732074");
  Bytes ecb(8);
  ASSERT_EQ(DES_ECB(plain.data(), 8, ecb.data(), s.data()), 0);
  for (int header : {3, 0, -3}) {
    SCOPED_TRACE(header);
    s[0] = header;
    Bytes out(8);
    ASSERT_EQ(DES_ECB(plain.data(), 8, out.data(), s.data()), 0);
    EXPECT_EQ(out, ecb);
    Bytes iv(8, 0);
    ASSERT_EQ(DES_CBC(plain.data(), 8, iv.data(), out.data(), s.data()), 0);
    EXPECT_EQ(out, ecb);  // with a zero chaining value either direction gives _des(block)
    EXPECT_EQ(iv, header > 0 ? ecb : plain);
  }
}

}  // namespace
