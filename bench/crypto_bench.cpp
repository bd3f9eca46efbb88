// Throughput of our AES-128-CBC, DES-CBC and two-key triple-DES-CBC against OpenSSL on the
// same buffers (1 KiB and 1 MiB). Each pair enciphers or deciphers the same buffer in place,
// continuing one CBC chain across iterations, with the key scheduled once outside the loop.
//
//   bench_crypto --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Read the ratio from the bytes_per_second column of the _median rows.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/aes.h"
#include "crypto/des.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

// Single DES through OpenSSL's low-level functions (EVP has single DES only in the legacy
// provider).
struct OpensslDes {
  DES_key_schedule ks;
  DES_cblock iv;
  explicit OpensslDes(const uint8_t* key) {
    DES_cblock k;
    std::memcpy(k, key, 8);
    DES_set_key_unchecked(&k, &ks);
    std::memset(iv, 0x24, sizeof iv);
  }
  void Cbc(uint8_t* buf, size_t n, bool enc) {
    DES_ncbc_encrypt(buf, buf, static_cast<long>(n), &ks, &iv, enc ? DES_ENCRYPT : DES_DECRYPT);
  }
};

}  // namespace
#pragma GCC diagnostic pop

namespace {

const uint8_t kKey[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA,
                          0x98, 0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A,
                          0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
const uint8_t kIv[16] = {0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24,
                         0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24};

std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

enum Direction { kEncrypt, kDecrypt };

// ---- AES-128-CBC ----

template <Direction D>
void BM_Aes128Cbc_Ours(benchmark::State& state) {
  auto buf = Buffer(static_cast<size_t>(state.range(0)));
  AesContext ctx;
  AesInit(&ctx, kAesModeCbc, 16, kKey, kIv);
  for (auto _ : state) {
    if (D == kEncrypt) {
      AesEncryptBlocks(&ctx, buf.data(), buf.size() / 16);
    } else {
      AesDecryptBlocks(&ctx, buf.data(), buf.size() / 16);
    }
    benchmark::ClobberMemory();
  }
  AesWipe(&ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(AesUsesCpuInstructions() ? "AES instructions" : "tables");
}

// The block-at-a-time calls that the DESfire card makes.
template <Direction D>
void BM_Aes128Cbc_OursPerBlock(benchmark::State& state) {
  auto buf = Buffer(static_cast<size_t>(state.range(0)));
  AesContext ctx;
  AesInit(&ctx, kAesModeCbc, 16, kKey, kIv);
  for (auto _ : state) {
    for (size_t i = 0; i < buf.size(); i += 16) {
      if (D == kEncrypt) {
        AesEncryptBlock(&ctx, buf.data() + i);
      } else {
        AesDecryptBlock(&ctx, buf.data() + i);
      }
    }
    benchmark::ClobberMemory();
  }
  AesWipe(&ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <Direction D>
void BM_Aes128Cbc_OursTables(benchmark::State& state) {
  AesForceTableImplementation(true);
  BM_Aes128Cbc_Ours<D>(state);
  AesForceTableImplementation(false);
}

// ---- EVP ----

template <Direction D>
void RunEvp(benchmark::State& state, const EVP_CIPHER* cipher) {
  auto buf = Buffer(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIv, D == kEncrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    EVP_CipherUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <Direction D>
void BM_Aes128Cbc_OpenSSL(benchmark::State& state) {
  RunEvp<D>(state, EVP_aes_128_cbc());
}

// ---- DES-CBC and two-key triple-DES-CBC ----

template <Direction D, int KeyLength>
void BM_DesCbc_Ours(benchmark::State& state) {
  auto buf = Buffer(static_cast<size_t>(state.range(0)));
  std::array<int, kDesScheduleInts> ks{};
  KeyInit(kKey, KeyLength, D == kEncrypt ? 0 : 1, ks.data());
  uint8_t iv[8];
  std::memcpy(iv, kIv, 8);
  const int n = static_cast<int>(buf.size());
  for (auto _ : state) {
    DES_CBC(buf.data(), n, iv, buf.data(), ks.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <Direction D>
void BM_DesCbc_OpenSSL(benchmark::State& state) {
  auto buf = Buffer(static_cast<size_t>(state.range(0)));
  OpensslDes des(kKey);
  for (auto _ : state) {
    des.Cbc(buf.data(), buf.size(), D == kEncrypt);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <Direction D>
void BM_TripleDesCbc_OpenSSL(benchmark::State& state) {
  RunEvp<D>(state, EVP_des_ede_cbc());
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(1024)->Arg(1 << 20); }

}  // namespace

BENCHMARK(BM_Aes128Cbc_Ours<kEncrypt>)->Apply(Sizes);
BENCHMARK(BM_Aes128Cbc_OpenSSL<kEncrypt>)->Apply(Sizes);
BENCHMARK(BM_Aes128Cbc_Ours<kDecrypt>)->Apply(Sizes);
BENCHMARK(BM_Aes128Cbc_OpenSSL<kDecrypt>)->Apply(Sizes);
BENCHMARK(BM_Aes128Cbc_OursPerBlock<kEncrypt>)->Apply(Sizes);
BENCHMARK(BM_Aes128Cbc_OursPerBlock<kDecrypt>)->Apply(Sizes);
BENCHMARK(BM_Aes128Cbc_OursTables<kEncrypt>)->Apply(Sizes);
BENCHMARK(BM_Aes128Cbc_OursTables<kDecrypt>)->Apply(Sizes);

BENCHMARK(BM_DesCbc_Ours<kEncrypt, 8>)->Apply(Sizes);
BENCHMARK(BM_DesCbc_OpenSSL<kEncrypt>)->Apply(Sizes);
BENCHMARK(BM_DesCbc_Ours<kDecrypt, 8>)->Apply(Sizes);
BENCHMARK(BM_DesCbc_OpenSSL<kDecrypt>)->Apply(Sizes);

BENCHMARK(BM_DesCbc_Ours<kEncrypt, 16>)->Name("BM_TripleDesCbc_Ours<kEncrypt>")->Apply(Sizes);
BENCHMARK(BM_TripleDesCbc_OpenSSL<kEncrypt>)->Apply(Sizes);
BENCHMARK(BM_DesCbc_Ours<kDecrypt, 16>)->Name("BM_TripleDesCbc_Ours<kDecrypt>")->Apply(Sizes);
BENCHMARK(BM_TripleDesCbc_OpenSSL<kDecrypt>)->Apply(Sizes);

BENCHMARK_MAIN();
