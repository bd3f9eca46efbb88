// AES: published known answers, the context's documented behaviour and OpenSSL as oracle on
// random input, each for the AES-instruction form and the table-driven form.

#include "crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crypto/tests/hex.h"
#include "crypto/tests/openssl_oracle.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Hex;
using crypto_test::ToHex;
using crypto_test::EvpCrypt;

enum class Form { kCpuInstructions, kTables };

std::string FormName(const testing::TestParamInfo<Form>& info) {
  return info.param == Form::kTables ? "Tables" : "CpuInstructions";
}

void PrintTo(Form f, std::ostream* os) {
  *os << (f == Form::kTables ? "table-driven form" : "AES instructions");
}

class Aes : public testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    AesForceTableImplementation(GetParam() == Form::kTables);
    if (GetParam() == Form::kCpuInstructions && !AesUsesCpuInstructions()) {
      GTEST_SKIP() << "this processor has no AES instructions";
    }
  }
  void TearDown() override { AesForceTableImplementation(false); }

  static AesContext Init(int mode, const Bytes& key, const uint8_t* iv = nullptr) {
    AesContext ctx;
    std::memset(&ctx, 0xA5, sizeof ctx);
    EXPECT_EQ(AesInit(&ctx, mode, static_cast<int>(key.size()), key.data(), iv), 1);
    return ctx;
  }
  static std::string Encrypt(AesContext& ctx, Bytes data) {
    for (size_t i = 0; i < data.size(); i += 16) AesEncryptBlock(&ctx, data.data() + i);
    return ToHex(data);
  }
  static std::string Decrypt(AesContext& ctx, Bytes data) {
    for (size_t i = 0; i < data.size(); i += 16) AesDecryptBlock(&ctx, data.data() + i);
    return ToHex(data);
  }
};

INSTANTIATE_TEST_SUITE_P(BothForms, Aes, testing::Values(Form::kCpuInstructions, Form::kTables),
                         FormName);

// FIPS-197 appendix C: the example vectors for the three key lengths.
TEST_P(Aes, Fips197AppendixC) {
  struct Row {
    const char* name;
    const char* key;
    const char* cipher;
  };
  static const Row kRows[] = {
      {"C.1", "000102030405060708090a0b0c0d0e0f", "69C4E0D86A7B0430D8CDB78070B4C55A"},
      {"C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "DDA97CA4864CDFE06EAF70A0EC0D7191"},
      {"C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8EA2B7CA516745BFEAFC49904B496089"},
  };
  const std::string plain = "00112233445566778899AABBCCDDEEFF";
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    AesContext ctx = Init(kAesModeEcb, Hex(r.key));
    EXPECT_EQ(ctx.iKeyWords * 4, static_cast<int>(Hex(r.key).size()));
    EXPECT_EQ(ctx.iRounds, ctx.iKeyWords + 6);
    EXPECT_EQ(Encrypt(ctx, Hex(plain)), r.cipher);
    EXPECT_EQ(Decrypt(ctx, Hex(r.cipher)), plain);
    EXPECT_EQ(ToHex(ctx.ucChain, 16), std::string(32, '0'));  // ECB leaves the chain alone
  }
}

// FIPS-197 appendix A.1: the last round key of the 128-bit example key expansion, and the
// first and last words of the 256-bit one (A.3).
TEST_P(Aes, Fips197KeyExpansion) {
  AesContext ctx = Init(kAesModeEcb, Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(ctx.ulEncKey + 40), 16),
            "D014F9A8C9EE2589E13F0CC8B6630CA6");
  // The decryption schedule starts with the last round key and ends with the cipher key.
  EXPECT_EQ(std::memcmp(ctx.ulDecKey, ctx.ulEncKey + 40, 16), 0);
  EXPECT_EQ(std::memcmp(ctx.ulDecKey + 40, ctx.ulEncKey, 16), 0);

  ctx = Init(kAesModeEcb,
             Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(ctx.ulEncKey + 8), 4), "9BA35411");
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(ctx.ulEncKey + 59), 4), "706C631E");
}

// NIST SP 800-38A appendix F.2: CBC-AES128 (F.2.1, F.2.2), CBC-AES192 (F.2.3, F.2.4) and
// CBC-AES256 (F.2.5, F.2.6), four blocks each.
TEST_P(Aes, Sp800_38aCbc) {
  struct Row {
    const char* name;
    const char* key;
    const char* cipher;
  };
  static const Row kRows[] = {
      {"F.2.1/F.2.2", "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d" "5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e22229516" "3ff1caa1681fac09120eca307586e1a7"},
      {"F.2.3/F.2.4", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8" "b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e0" "08b0e27988598881d920a9e64f5615cd"},
      {"F.2.5/F.2.6", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = Hex(
      "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const std::string cipher = ToHex(Hex(r.cipher));
    AesContext enc = Init(kAesModeCbc, Hex(r.key), iv.data());
    EXPECT_EQ(Encrypt(enc, plain), cipher);
    EXPECT_EQ(ToHex(enc.ucChain, 16), cipher.substr(96));

    AesContext dec = Init(kAesModeCbc, Hex(r.key), iv.data());
    EXPECT_EQ(Decrypt(dec, Hex(r.cipher)), ToHex(plain));
    EXPECT_EQ(ToHex(dec.ucChain, 16), cipher.substr(96));

    // The multi-block calls give the same and leave the same chaining value.
    AesContext many = Init(kAesModeCbc, Hex(r.key), iv.data());
    Bytes buf = plain;
    AesEncryptBlocks(&many, buf.data(), 4);
    EXPECT_EQ(ToHex(buf), cipher);
    many = Init(kAesModeCbc, Hex(r.key), iv.data());
    AesDecryptBlocks(&many, buf.data(), 4);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(ToHex(many.ucChain, 16), cipher.substr(96));
  }
}

// Two blocks on one context equal the first block, then a fresh AesInit with the first
// ciphertext block as vector and the second block: the way the DESfire card chains messages.
TEST_P(Aes, CbcChainEqualsReinitWithLastBlock) {
  const Bytes key = Hex("00112233445566778899aabbccddeeff");
  const Bytes iv = Hex("0f0e0d0c0b0a09080706050403020100");
  const Bytes plain = Hex("000102030405060708090a0b0c0d0e0f" "101112131415161718191a1b1c1d1e1f");

  AesContext one = Init(kAesModeCbc, key, iv.data());
  const std::string both = Encrypt(one, plain);

  AesContext first = Init(kAesModeCbc, key, iv.data());
  const std::string c1 = Encrypt(first, Bytes(plain.begin(), plain.begin() + 16));
  const Bytes c1Bytes = Hex(c1);
  AesContext second = Init(kAesModeCbc, key, c1Bytes.data());
  const std::string c2 = Encrypt(second, Bytes(plain.begin() + 16, plain.end()));
  EXPECT_EQ(both, c1 + c2);

  AesContext back = Init(kAesModeCbc, key, c1Bytes.data());
  EXPECT_EQ(Decrypt(back, Hex(c2)), ToHex(Bytes(plain.begin() + 16, plain.end())));
}

TEST_P(Aes, InitRulesForVectorAndMode) {
  const Bytes key(16, 0x42);
  const Bytes iv = Hex("0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(ToHex(Init(kAesModeCbc, key, iv.data()).ucChain, 16), ToHex(iv));
  EXPECT_EQ(ToHex(Init(kAesModeCbc, key, nullptr).ucChain, 16), std::string(32, '0'));
  EXPECT_EQ(ToHex(Init(kAesModeEcb, key, iv.data()).ucChain, 16), std::string(32, '0'));
  EXPECT_EQ(Init(kAesModeCbc, key).iMode, kAesModeCbc);
  EXPECT_EQ(Init(kAesModeEcb, key).iMode, kAesModeEcb);
}

// A refused AesInit leaves every byte of the context as it was.
TEST_P(Aes, InitRefusalLeavesTheContextUnchanged) {
  const Bytes key(32, 0x42);
  struct Case {
    int mode, length;
    const uint8_t* key;
  };
  const Case kCases[] = {{kAesModeCbc, 20, key.data()}, {kAesModeCbc, 0, key.data()},
                         {kAesModeEcb, 15, key.data()}, {kAesModeEcb, 33, key.data()},
                         {kAesModeCbc, -16, key.data()}, {2, 16, key.data()},
                         {kAesModeCbc, 16, nullptr}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " length " << c.length);
    AesContext ctx;
    std::memset(&ctx, 0x5C, sizeof ctx);
    AesContext before = ctx;
    EXPECT_EQ(AesInit(&ctx, c.mode, c.length, c.key, nullptr), 0);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
  }
  EXPECT_EQ(AesInit(nullptr, kAesModeCbc, 16, key.data(), nullptr), 0);
}

TEST_P(Aes, WipeZerosSchedulesAndChain) {
  const Bytes iv(16, 0x77);
  AesContext ctx = Init(kAesModeCbc, Bytes(32, 0x42), iv.data());
  AesWipe(&ctx);
  const AesContext zero{};
  EXPECT_EQ(std::memcmp(ctx.ulEncKey, zero.ulEncKey, sizeof zero.ulEncKey), 0);
  EXPECT_EQ(std::memcmp(ctx.ulDecKey, zero.ulDecKey, sizeof zero.ulDecKey), 0);
  EXPECT_EQ(std::memcmp(ctx.ucChain, zero.ucChain, sizeof zero.ucChain), 0);
}

// Runs an AES-256 context in both directions and both modes, then wipes it; the schedule
// words (rounds 1 and on, which the caller never had) are copied out to the heap first.
__attribute__((noinline)) void UseAndWipe(std::vector<uint32_t>* schedule) {
  static const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe,
                                   0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
                                   0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7,
                                   0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
  for (int mode : {kAesModeEcb, kAesModeCbc}) {
    AesContext ctx;
    AesInit(&ctx, mode, 32, kKey, nullptr);
    schedule->insert(schedule->end(), ctx.ulEncKey + 8, ctx.ulEncKey + 60);
    schedule->insert(schedule->end(), ctx.ulDecKey + 4, ctx.ulDecKey + 56);
    uint8_t blocks[16 * 11] = {};
    AesEncryptBlocks(&ctx, blocks, 11);  // the eight-block stride and the rest
    AesEncryptBlock(&ctx, blocks);
    AesDecryptBlocks(&ctx, blocks, 11);
    AesDecryptBlock(&ctx, blocks);
    AesWipe(&ctx);
  }
}

// Counts the schedule words found in the stack below the caller's frame, where the calls
// of UseAndWipe ran.
__attribute__((noinline)) size_t ScheduleWordsInDeadStack(const std::vector<uint32_t>& schedule) {
  unsigned char area[16384];
  __asm__ __volatile__("" : : "r"(area) : "memory");  // read as the calls left it
  size_t found = 0;
  for (size_t i = 0; i + 4 <= sizeof area; i += 4) {
    uint32_t w;
    std::memcpy(&w, area + i, 4);
    if (w != 0 && std::find(schedule.begin(), schedule.end(), w) != schedule.end()) ++found;
  }
  return found;
}

TEST_P(Aes, NoRoundKeyIsLeftOnTheStack) {
  std::vector<uint32_t> schedule;
  schedule.reserve(512);
  UseAndWipe(&schedule);
  EXPECT_EQ(ScheduleWordsInDeadStack(schedule), 0u)
      << "round-key words outlive the calls and AesWipe";
}

// ---- OpenSSL as oracle ----

const EVP_CIPHER* EvpCipher(size_t keyLength, bool cbc) {
  switch (keyLength) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
}

Bytes OpensslAes(const Bytes& key, const Bytes& iv, bool cbc, bool enc, const Bytes& in) {
  return EvpCrypt(EvpCipher(key.size(), cbc), key.data(), cbc ? iv.data() : nullptr, enc, in);
}

// Random keys of all three lengths, both modes, both directions; lengths of 1 to 40 blocks
// so that the eight-block stride of the instruction form and its remainder are both run,
// through the single-block and the multi-block calls.
TEST_P(Aes, MatchesOpenssl) {
  std::mt19937 rng(0xAE5);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  static const size_t kKeyLengths[] = {16, 24, 32};
  for (int trial = 0; trial < 3000; ++trial) {
    const Bytes key = random(kKeyLengths[trial % 3]);
    const Bytes iv = random(16);
    const Bytes in = random(16 * (1 + rng() % 40));
    const size_t blocks = in.size() / 16;
    for (int mode : {kAesModeEcb, kAesModeCbc}) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " mode " << mode);
      const bool cbc = mode == kAesModeCbc;
      const Bytes cipher = OpensslAes(key, iv, cbc, true, in);
      ASSERT_EQ(OpensslAes(key, iv, cbc, false, cipher), in);

      AesContext ctx = Init(mode, key, iv.data());
      Bytes buf = in;
      if (trial % 2) {
        AesEncryptBlocks(&ctx, buf.data(), blocks);
      } else {
        for (size_t b = 0; b < blocks; ++b) AesEncryptBlock(&ctx, buf.data() + 16 * b);
      }
      ASSERT_EQ(buf, cipher);

      ctx = Init(mode, key, iv.data());
      if (trial % 2) {
        for (size_t b = 0; b < blocks; ++b) AesDecryptBlock(&ctx, buf.data() + 16 * b);
      } else {
        AesDecryptBlocks(&ctx, buf.data(), blocks);
      }
      ASSERT_EQ(buf, in);
      if (cbc) {
        ASSERT_EQ(Bytes(ctx.ucChain, ctx.ucChain + 16), Bytes(cipher.end() - 16, cipher.end()));
      }
    }
  }
}

// The two forms share the key expansion and must agree block for block, both directions,
// both modes.
TEST(AesForms, AgreeOnRandomInput) {
  if (!AesUsesCpuInstructions()) GTEST_SKIP() << "this processor has no AES instructions";
  std::mt19937 rng(77);
  for (int trial = 0; trial < 500; ++trial) {
    Bytes key(16 + 8 * (trial % 3)), data(16 * (1 + trial % 19)), iv(16);
    for (auto* b : {&key, &data, &iv}) {
      for (auto& x : *b) x = static_cast<uint8_t>(rng());
    }
    const int mode = trial % 4 == 0 ? kAesModeEcb : kAesModeCbc;
    const bool decrypt = trial % 2 == 1;
    Bytes viaInstructions = data, viaTables = data;
    AesContext a, t;
    ASSERT_EQ(AesInit(&a, mode, static_cast<int>(key.size()), key.data(), iv.data()), 1);
    t = a;
    auto run = [decrypt](AesContext* ctx, Bytes& buf) {
      if (decrypt) {
        AesDecryptBlocks(ctx, buf.data(), buf.size() / 16);
      } else {
        AesEncryptBlocks(ctx, buf.data(), buf.size() / 16);
      }
    };
    run(&a, viaInstructions);
    AesForceTableImplementation(true);
    run(&t, viaTables);
    AesForceTableImplementation(false);
    ASSERT_EQ(viaInstructions, viaTables) << "trial " << trial;
    ASSERT_EQ(std::memcmp(a.ucChain, t.ucChain, 16), 0) << "trial " << trial;
  }
}

}  // namespace
