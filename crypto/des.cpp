// DES (FIPS 46-3) and two-key triple DES.
//
// Fast form: the eight S-boxes are combined with the permutation P into eight tables of
// 32-bit words, built once from the published tables on first use. The halves L and R are
// kept rotated left by one bit during the rounds; then the E expansion is two word rotations:
// in rotl(R, 1) the six input bits of S2, S4, S6 and S8 sit in bits 0-5 of bytes 3, 2, 1 and 0,
// and in rotr(R, 3) those of S1, S3, S5 and S7 do. A round key is stored as two words with
// its eight 6-bit groups in the same places, so a round is two XORs with the key words and
// eight table lookups indexed by whole bytes (the tables repeat every 64 entries, so the two
// bits above each group need no masking). The initial and final permutations are five
// exchanges of bit groups between the halves each.

#include "crypto/des.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/wipe.h"

namespace {

// FIPS 46-3 tables, bit numbers counted from 1 at the most significant bit, as published.
constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// S1 to S8, four rows of sixteen columns each.
constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7,  0,  9, 3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5, 0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0,  11, 3, 8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7, 4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

struct DesTables {
  // sp[j][b]: S-box j+1 on the low six bits of b (first E bit most significant), placed by P,
  // rotated left by one bit.
  uint32_t sp[8][256];

  DesTables() {
    for (int j = 0; j < 8; ++j) {
      for (int b = 0; b < 256; ++b) {
        const int v = b & 0x3f;
        const int row = ((v >> 4) & 2) | (v & 1);
        const int col = (v >> 1) & 0xf;
        // S-box j fills bits 4j+1 .. 4j+4 of f before P.
        const uint32_t s = uint32_t{kSbox[j][row * 16 + col]} << (28 - 4 * j);
        uint32_t p = 0;
        for (int i = 0; i < 32; ++i) {
          if (s & (0x80000000u >> (kP[i] - 1))) p |= 0x80000000u >> i;
        }
        sp[j][b] = Rotl(p, 1);
      }
    }
  }
};

// Built once, on the first call, safely when several threads make that call together.
const DesTables& Tables() {
  static const DesTables tables;
  return tables;
}

inline uint32_t Load32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline void Store32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Exchanges the bits of `a` selected by (m << n) with the bits of `b` selected by m.
inline void Exchange(uint32_t& a, uint32_t& b, unsigned n, uint32_t m) {
  const uint32_t t = ((a >> n) ^ b) & m;
  b ^= t;
  a ^= t << n;
}

// Initial permutation of the block (l = bytes 0-3, r = bytes 4-7, big-endian) into L0, R0,
// both rotated left by one bit.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
  Exchange(l, r, 4, 0x0f0f0f0fu);
  Exchange(l, r, 16, 0x0000ffffu);
  Exchange(r, l, 2, 0x33333333u);
  Exchange(r, l, 8, 0x00ff00ffu);
  Exchange(l, r, 1, 0x55555555u);
  l = Rotl(l, 1);
  r = Rotl(r, 1);
}

// Inverse of InitialPermutation: from R16, L16 (rotated) to the output block.
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
  l = Rotr(l, 1);
  r = Rotr(r, 1);
  Exchange(l, r, 1, 0x55555555u);
  Exchange(r, l, 8, 0x00ff00ffu);
  Exchange(r, l, 2, 0x33333333u);
  Exchange(l, r, 16, 0x0000ffffu);
  Exchange(l, r, 4, 0x0f0f0f0fu);
}

// The cipher function f(R, K) through P, rotated left by one bit; `r` is rotated too.
inline uint32_t F(const DesTables& t, uint32_t r, const uint32_t* k) {
  const uint32_t x = Rotr(r, 4) ^ k[0];
  const uint32_t y = r ^ k[1];
  return ((t.sp[0][x >> 24] ^ t.sp[2][(x >> 16) & 0xff]) ^
          (t.sp[4][(x >> 8) & 0xff] ^ t.sp[6][x & 0xff])) ^
         ((t.sp[1][y >> 24] ^ t.sp[3][(y >> 16) & 0xff]) ^
          (t.sp[5][(y >> 8) & 0xff] ^ t.sp[7][y & 0xff]));
}

// Sixteen rounds with the round keys at k; leaves (R16, L16) in (l, r), which is also the
// (L0, R0) of a following DES operation since its initial permutation undoes our final one.
inline void Rounds(const DesTables& t, uint32_t& l, uint32_t& r, const uint32_t* k) {
#pragma GCC unroll 8
  for (int i = 0; i < 32; i += 4) {
    l ^= F(t, r, k + i);
    r ^= F(t, l, k + i + 2);
  }
  std::swap(l, r);
}

// The same for two independent blocks, interleaved so that their rounds overlap.
inline void Rounds2(const DesTables& t, uint32_t& l0, uint32_t& r0, uint32_t& l1, uint32_t& r1,
                    const uint32_t* k) {
#pragma GCC unroll 8
  for (int i = 0; i < 32; i += 4) {
    l0 ^= F(t, r0, k + i);
    l1 ^= F(t, r1, k + i);
    r0 ^= F(t, l0, k + i + 2);
    r1 ^= F(t, l1, k + i + 2);
  }
  std::swap(l0, r0);
  std::swap(l1, r1);
}

// One block in the permuted domain: single DES with k, or k, k + 32, k for triple DES.
template <bool kTriple>
inline void Core(const DesTables& t, uint32_t& l, uint32_t& r, const uint32_t* k) {
  Rounds(t, l, r, k);
  if constexpr (kTriple) {
    Rounds(t, l, r, k + 32);
    Rounds(t, l, r, k);
  }
}

template <bool kTriple>
inline void Core2(const DesTables& t, uint32_t& l0, uint32_t& r0, uint32_t& l1, uint32_t& r1,
                  const uint32_t* k) {
  Rounds2(t, l0, r0, l1, r1, k);
  if constexpr (kTriple) {
    Rounds2(t, l0, r0, l1, r1, k + 32);
    Rounds2(t, l0, r0, l1, r1, k);
  }
}

template <bool kTriple>
void CryptBlock(const unsigned char* in, unsigned char* out, const uint32_t* k) {
  const DesTables& t = Tables();
  uint32_t l = Load32(in);
  uint32_t r = Load32(in + 4);
  InitialPermutation(l, r);
  Core<kTriple>(t, l, r, k);
  FinalPermutation(l, r);
  Store32(out, l);
  Store32(out + 4, r);
}

template <bool kTriple>
void Ecb(const unsigned char* in, size_t blocks, unsigned char* out, const uint32_t* k) {
  const DesTables& t = Tables();
  for (; blocks >= 2; blocks -= 2, in += 16, out += 16) {
    uint32_t l0 = Load32(in), r0 = Load32(in + 4);
    uint32_t l1 = Load32(in + 8), r1 = Load32(in + 12);
    InitialPermutation(l0, r0);
    InitialPermutation(l1, r1);
    Core2<kTriple>(t, l0, r0, l1, r1, k);
    FinalPermutation(l0, r0);
    FinalPermutation(l1, r1);
    Store32(out, l0);
    Store32(out + 4, r0);
    Store32(out + 8, l1);
    Store32(out + 12, r1);
  }
  if (blocks) CryptBlock<kTriple>(in, out, k);
}

template <bool kTriple>
void CbcEncrypt(const unsigned char* in, size_t blocks, unsigned char* iv, unsigned char* out,
                const uint32_t* k) {
  const DesTables& t = Tables();
  uint32_t cl = Load32(iv);
  uint32_t cr = Load32(iv + 4);
  for (; blocks; --blocks, in += 8, out += 8) {
    uint32_t l = Load32(in) ^ cl;
    uint32_t r = Load32(in + 4) ^ cr;
    InitialPermutation(l, r);
    Core<kTriple>(t, l, r, k);
    FinalPermutation(l, r);
    Store32(out, l);
    Store32(out + 4, r);
    cl = l;
    cr = r;
  }
  Store32(iv, cl);
  Store32(iv + 4, cr);
}

// Deciphering blocks are independent of each other, so two are done at a time. Both input
// blocks are read before anything is written, so `in` may be `out`.
template <bool kTriple>
void CbcDecrypt(const unsigned char* in, size_t blocks, unsigned char* iv, unsigned char* out,
                const uint32_t* k) {
  const DesTables& t = Tables();
  uint32_t cl = Load32(iv);
  uint32_t cr = Load32(iv + 4);
  for (; blocks >= 2; blocks -= 2, in += 16, out += 16) {
    const uint32_t c0l = Load32(in), c0r = Load32(in + 4);
    const uint32_t c1l = Load32(in + 8), c1r = Load32(in + 12);
    uint32_t l0 = c0l, r0 = c0r, l1 = c1l, r1 = c1r;
    InitialPermutation(l0, r0);
    InitialPermutation(l1, r1);
    Core2<kTriple>(t, l0, r0, l1, r1, k);
    FinalPermutation(l0, r0);
    FinalPermutation(l1, r1);
    Store32(out, l0 ^ cl);
    Store32(out + 4, r0 ^ cr);
    Store32(out + 8, l1 ^ c0l);
    Store32(out + 12, r1 ^ c0r);
    cl = c1l;
    cr = c1r;
  }
  if (blocks) {
    const uint32_t c0l = Load32(in), c0r = Load32(in + 4);
    uint32_t l = c0l, r = c0r;
    InitialPermutation(l, r);
    Core<kTriple>(t, l, r, k);
    FinalPermutation(l, r);
    Store32(out, l ^ cl);
    Store32(out + 4, r ^ cr);
    cl = c0l;
    cr = c0r;
  }
  Store32(iv, cl);
  Store32(iv + 4, cr);
}

// Round keys as words. int and uint32_t are the signed and unsigned forms of one type here,
// which may alias each other.
static_assert(sizeof(int) == sizeof(uint32_t));
inline const uint32_t* Words(const int* p) { return reinterpret_cast<const uint32_t*>(p); }

// The 16 round keys of an 8-byte key, two words per round (see the top of the file), in
// encryption order, or in decryption order (round 16 first) when `reverse` is set.
void ScheduleKey(const unsigned char* key, bool reverse, int* out) {
  auto keyBit = [key](int p) { return (key[(p - 1) / 8] >> (7 - (p - 1) % 8)) & 1; };
  uint32_t c = 0, d = 0;  // 28 bits each, bit 1 of C or D in bit 27
  for (int i = 0; i < 28; ++i) {
    c |= uint32_t(keyBit(kPc1[i])) << (27 - i);
    d |= uint32_t(keyBit(kPc1[28 + i])) << (27 - i);
  }
  for (int round = 0; round < 16; ++round) {
    const unsigned s = kShifts[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0fffffffu;
    d = ((d << s) | (d >> (28 - s))) & 0x0fffffffu;
    const uint64_t cd = uint64_t{c} << 28 | d;  // bit 1 of CD in bit 55
    uint32_t groups[8] = {};
    for (int j = 0; j < 48; ++j) {
      const uint32_t b = uint32_t(cd >> (56 - kPc2[j])) & 1;
      groups[j / 6] |= b << (5 - j % 6);
    }
    const uint32_t k0 = groups[0] << 24 | groups[2] << 16 | groups[4] << 8 | groups[6];
    const uint32_t k1 = groups[1] << 24 | groups[3] << 16 | groups[5] << 8 | groups[7];
    const int slot = reverse ? 15 - round : round;
    out[2 * slot] = static_cast<int>(k0);
    out[2 * slot + 1] = static_cast<int>(k1);
    SecureWipe(groups, sizeof groups);
  }
  SecureWipe(&c, sizeof c);
  SecureWipe(&d, sizeof d);
}

bool ValidBuffers(const unsigned char* in, int length, const unsigned char* out,
                  const int* schedule) {
  if (length < 0 || length % 8 != 0 || !schedule) return false;
  return length == 0 || (in && out);
}

}  // namespace

extern "C" {

int WINAPI KeyParity(unsigned char* key, int length) {
  int result = 0;
  for (int i = 0; key && i < length; ++i) {
    if ((__builtin_popcount(key[i]) & 1) == 0) {
      key[i] ^= 1;
      result = -1;
    }
  }
  return result;
}

bool WINAPI IsKeyParity(const unsigned char* key, int length) {
  if (!key || length < 0 || length > 32) return false;
  for (int i = 0; i < length; ++i) {
    if ((__builtin_popcount(key[i]) & 1) == 0) return false;
  }
  return true;
}

int WINAPI KeyInit(const unsigned char* key, int length, int mode, int* schedule) {
  if ((length != 8 && length != 16) || !key || !schedule) return -1;
  Tables();
  const bool decrypt = mode == 1;
  int words[64];
  ScheduleKey(key, decrypt, words);
  if (length == 16) ScheduleKey(key + 8, !decrypt, words + 32);
  schedule[0] = decrypt ? -length : length;
  std::memcpy(schedule + 1, words, sizeof(int) * (length == 16 ? 64 : 32));
  SecureWipe(words, sizeof words);
  return 0;
}

void WINAPI _des(const unsigned char* in, unsigned char* out, const int* subkeys) {
  if (!in || !out || !subkeys) return;
  CryptBlock<false>(in, out, Words(subkeys));
}

void WINAPI _ddes(const unsigned char* in, unsigned char* out, const int* subkeys) {
  if (!in || !out || !subkeys) return;
  CryptBlock<true>(in, out, Words(subkeys));
}

int WINAPI DES_ECB(const unsigned char* in, int length, unsigned char* out, const int* schedule) {
  if (!ValidBuffers(in, length, out, schedule)) return -1;
  const size_t blocks = static_cast<size_t>(length) / 8;
  if (blocks == 0) return 0;
  if (schedule[0] == 16 || schedule[0] == -16) {
    Ecb<true>(in, blocks, out, Words(schedule + 1));
  } else {
    Ecb<false>(in, blocks, out, Words(schedule + 1));
  }
  return 0;
}

int WINAPI DES_CBC(const unsigned char* in, int length, unsigned char* iv, unsigned char* out,
                   const int* schedule) {
  if (!ValidBuffers(in, length, out, schedule) || !iv) return -1;
  const size_t blocks = static_cast<size_t>(length) / 8;
  const uint32_t* k = Words(schedule + 1);
  if (schedule[0] > 0) {
    if (schedule[0] == 16) {
      CbcEncrypt<true>(in, blocks, iv, out, k);
    } else {
      CbcEncrypt<false>(in, blocks, iv, out, k);
    }
  } else if (schedule[0] == -16) {
    CbcDecrypt<true>(in, blocks, iv, out, k);
  } else {
    CbcDecrypt<false>(in, blocks, iv, out, k);
  }
  return 0;
}

}  // extern "C"
