// The DES functions against OpenSSL on random keys, blocks, lengths and chaining values:
// single DES through OpenSSL's low-level DES functions, two-key triple DES through EVP.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>

#include "crypto/des.h"
#include "crypto/tests/hex.h"
#include "crypto/tests/openssl_oracle.h"

// OpenSSL 3 deprecates its low-level DES interface; it is still the plainest oracle for
// single DES (EVP needs the legacy provider for it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

void OpensslDesEcb(const uint8_t* key, const uint8_t* in, size_t length, uint8_t* out, bool enc) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  for (size_t i = 0; i < length; i += 8) {
    // const_DES_cblock is not const in OpenSSL's headers.
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in + i)),
                    reinterpret_cast<DES_cblock*>(out + i), &ks, enc ? DES_ENCRYPT : DES_DECRYPT);
  }
}

void OpensslDesCbc(const uint8_t* key, const uint8_t* in, size_t length, uint8_t* iv, uint8_t* out,
                   bool enc) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_ncbc_encrypt(in, out, static_cast<long>(length), &ks, reinterpret_cast<DES_cblock*>(iv),
                   enc ? DES_ENCRYPT : DES_DECRYPT);
}

}  // namespace
#pragma GCC diagnostic pop

namespace {

using crypto_test::Bytes;
using crypto_test::EvpCrypt;
using Schedule = std::array<int, kDesScheduleInts>;

// Two-key triple DES (EVP "DES-EDE") in ECB or CBC without padding.
Bytes OpensslTripleDes(const Bytes& key, const Bytes& in, const uint8_t* iv, bool cbc, bool enc) {
  return EvpCrypt(cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), key.data(), iv, enc, in);
}

class DesVsOpenssl : public testing::Test {
 protected:
  Bytes RandomBytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  // 0 to 64 blocks, small counts more often since the one- and two-block paths differ.
  size_t RandomLength() {
    const size_t blocks = rng_() % 4 == 0 ? rng_() % 65 : rng_() % 5;
    return 8 * blocks;
  }
  Schedule KeySchedule(const Bytes& key, int mode) {
    Schedule s{};
    EXPECT_EQ(KeyInit(key.data(), static_cast<int>(key.size()), mode, s.data()), 0);
    return s;
  }

  std::mt19937 rng_{20240611};
};

TEST_F(DesVsOpenssl, SingleDesEcb) {
  for (int trial = 0; trial < 3000; ++trial) {
    const Bytes key = RandomBytes(8);
    const Bytes in = RandomBytes(RandomLength());
    const int n = static_cast<int>(in.size());
    for (int mode : {0, 1}) {
      Bytes expected(in.size()), ours(in.size());
      OpensslDesEcb(key.data(), in.data(), in.size(), expected.data(), mode == 0);
      const Schedule s = KeySchedule(key, mode);
      ASSERT_EQ(DES_ECB(in.data(), n, ours.data(), s.data()), 0);
      ASSERT_EQ(ours, expected) << "trial " << trial << " mode " << mode;
      if (in.size() >= 8) {
        Bytes block(8);
        _des(in.data(), block.data(), s.data() + 1);
        ASSERT_EQ(block, Bytes(expected.begin(), expected.begin() + 8));
      }
    }
  }
}

TEST_F(DesVsOpenssl, SingleDesCbc) {
  for (int trial = 0; trial < 3000; ++trial) {
    const Bytes key = RandomBytes(8);
    const Bytes iv = RandomBytes(8);
    const Bytes in = RandomBytes(RandomLength());
    const int n = static_cast<int>(in.size());
    const bool inPlace = trial % 2 == 1;
    for (int mode : {0, 1}) {
      Bytes expected(in.size());
      Bytes expectedIv = iv;
      OpensslDesCbc(key.data(), in.data(), in.size(), expectedIv.data(), expected.data(), mode == 0);
      const Schedule s = KeySchedule(key, mode);
      Bytes ours = inPlace ? in : Bytes(in.size());
      Bytes ourIv = iv;
      ASSERT_EQ(DES_CBC(inPlace ? ours.data() : in.data(), n, ourIv.data(), ours.data(), s.data()),
                0);
      ASSERT_EQ(ours, expected) << "trial " << trial << " mode " << mode;
      // OpenSSL's ncbc form leaves the last ciphertext block in its vector, as we do.
      ASSERT_EQ(ourIv, expectedIv) << "trial " << trial << " mode " << mode;
    }
  }
}

TEST_F(DesVsOpenssl, TwoKeyTripleDes) {
  for (int trial = 0; trial < 2000; ++trial) {
    const Bytes key = RandomBytes(16);
    const Bytes iv = RandomBytes(8);
    const Bytes in = RandomBytes(RandomLength());
    const int n = static_cast<int>(in.size());
    const bool inPlace = trial % 2 == 1;
    for (int mode : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " mode " << mode);
      const Schedule s = KeySchedule(key, mode);
      EXPECT_EQ(s[0], mode == 1 ? -16 : 16);

      Bytes ecb(in.size());
      ASSERT_EQ(DES_ECB(in.data(), n, ecb.data(), s.data()), 0);
      ASSERT_EQ(ecb, OpensslTripleDes(key, in, nullptr, false, mode == 0));

      Bytes cbc = inPlace ? in : Bytes(in.size());
      Bytes ourIv = iv;
      ASSERT_EQ(DES_CBC(inPlace ? cbc.data() : in.data(), n, ourIv.data(), cbc.data(), s.data()), 0);
      ASSERT_EQ(cbc, OpensslTripleDes(key, in, iv.data(), true, mode == 0));
      if (!in.empty()) {
        const Bytes& last = mode == 0 ? cbc : in;
        ASSERT_EQ(ourIv, Bytes(last.end() - 8, last.end()));
      }
    }
  }
}

}  // namespace
