// OpenSSL's EVP ciphers as the reference the crypto tests compare against.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace crypto_test {

// `in` through `cipher` without padding, enciphering or deciphering; iv may be null for
// ECB. Any OpenSSL failure fails the calling test.
inline std::vector<uint8_t> EvpCrypt(const EVP_CIPHER* cipher, const uint8_t* key,
                                     const uint8_t* iv, bool encrypt,
                                     const std::vector<uint8_t>& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + static_cast<size_t>(EVP_CIPHER_block_size(cipher)));
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  if (!in.empty()) {
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
  }
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace crypto_test
