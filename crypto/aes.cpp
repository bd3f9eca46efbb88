// AES (FIPS-197).
//
// Both forms share one key expansion. The table-driven form uses the four combined round
// tables per direction (SubBytes, ShiftRows and MixColumns of one state byte in one 32-bit
// lookup) and the equivalent inverse cipher of FIPS-197 section 5.3.5 for decryption, whose
// round keys are exactly those that the AESDEC instruction expects, so the instruction form
// reads the same schedules. All tables are computed at compile time from the field
// arithmetic of FIPS-197 section 4.

#include "crypto/aes.h"

#include <atomic>
#include <cstring>

#include "base/wipe.h"

#if defined(__x86_64__) || defined(__i386__)
// Only compiles the instruction path in; the processor is still asked at run time, and the tables
// remain as the fallback.
#define VORNIK_AES_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Multiplies by x in GF(2^8): a bit shifted out of the top is folded back in with 0x1b. 0x57 gives
// 0xae, and 0xae gives 0x15c, which reduces to 0x47.
constexpr uint8_t XTime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication in the field, where adding is XOR. Mul(0x57, 3) is 0x57 ^ 0xae =
// 0xf9.
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t Rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The zero case is needed because MakeTables rotates by 0 for row 0, and a shift by 32 is
// undefined and would not compile in a constant expression.
constexpr uint32_t Rotl(uint32_t x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// Each 32-bit entry is a state column with row 0 in the low byte, the same order Load32 and
// Store32 use.
struct Tables {
  uint8_t sbox[256];
  uint8_t invSbox[256];
  uint32_t te[4][256];  // te[r][x]: MixColumns column of S(x) placed in row r
  uint32_t td[4][256];  // td[r][x]: InvMixColumns column of InvS(x) placed in row r
};

constexpr Tables MakeTables() {
  Tables t{};
  // Powers and logarithms of the generator 0x03 of GF(2^8) give the multiplicative inverses.
  uint8_t exp[255]{};
  uint8_t log[256]{};
  uint8_t x = 1;
  // The 255 steps reach every nonzero field element once. log[0] is never set here, which is why
  // zero gets its own case below.
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = static_cast<uint8_t>(i);
    x = Mul(x, 3);
  }
  for (int a = 0; a < 256; ++a) {
    // The inverse of 3^k is 3^(255-k). For a = 2 the logarithm is 25, so the result is exp[230] =
    // 0x8d. The modulo serves a = 1, whose logarithm 0 would otherwise index one past the end;
    // zero has no inverse and maps to 0.
    const uint8_t inv = a ? exp[(255 - log[a]) % 255] : 0;
    const uint8_t s = static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^
                                           Rotl8(inv, 4) ^ 0x63);  // affine map, 5.1.1
    t.sbox[a] = s;
    t.invSbox[s] = static_cast<uint8_t>(a);
  }
  // Needs a loop of its own, since invSbox is filled in S-box order and is complete only when the
  // first loop has ended.
  for (int a = 0; a < 256; ++a) {
    const uint8_t s = t.sbox[a];
    const uint8_t i = t.invSbox[a];
    // The MixColumns factors 2, 1, 1, 3 from row 0 to row 3. For a = 0 the S-box gives 0x63, so
    // the entry is 0xa56363c6.
    const uint32_t e = uint32_t{Mul(s, 2)} | uint32_t{s} << 8 | uint32_t{s} << 16 |
                       uint32_t{Mul(s, 3)} << 24;
    const uint32_t d = uint32_t{Mul(i, 14)} | uint32_t{Mul(i, 9)} << 8 |
                       uint32_t{Mul(i, 13)} << 16 | uint32_t{Mul(i, 11)} << 24;
    for (int r = 0; r < 4; ++r) {
      // Moving a byte's input row down by one rotates its matrix column by one byte, so the other
      // three tables are rotations of the first.
      t.te[r][a] = Rotl(e, 8 * r);
      t.td[r][a] = Rotl(d, 8 * r);
    }
  }
  return t;
}

constexpr Tables kT = MakeTables();
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xed && kT.invSbox[0x63] == 0x00,
              "S-box differs from FIPS-197 figure 7");

// Assembles the word byte by byte, so the pointer needs no alignment and the result does not
// depend on the host's byte order.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t SubWord(uint32_t w) {
  return uint32_t{kT.sbox[w & 0xff]} | uint32_t{kT.sbox[(w >> 8) & 0xff]} << 8 |
         uint32_t{kT.sbox[(w >> 16) & 0xff]} << 16 | uint32_t{kT.sbox[w >> 24]} << 24;
}

// The td tables apply the inverse S-box first. Feeding them S-box outputs cancels that step and
// leaves InvMixColumns alone, so no further table is needed.
inline uint32_t InvMixColumn(uint32_t w) {
  return kT.td[0][kT.sbox[w & 0xff]] ^ kT.td[1][kT.sbox[(w >> 8) & 0xff]] ^
         kT.td[2][kT.sbox[(w >> 16) & 0xff]] ^ kT.td[3][kT.sbox[w >> 24]];
}

// FIPS-197 section 5.2, and the decryption schedule of section 5.3.5.
void ExpandKey(AesContext* ctx, int nk, const uint8_t* key) {
  // nk is 4, 6 or 8 key words, giving 10, 12 or 14 rounds and 44, 52 or 60 schedule words.
  const int nr = nk + 6;
  const int total = 4 * (nr + 1);
  uint32_t* w = ctx->ulEncKey;
  for (int i = 0; i < nk; ++i) w[i] = Load32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      // With the first byte in the low bits, RotWord is a rotation to the right, and the round
      // constant goes into the low byte.
      temp = SubWord((temp >> 8) | (temp << 24)) ^ rcon;  // RotWord, SubWord, Rcon
      // Doubling in the field yields 0x01, 0x02 up to 0x80, then 0x1b and 0x36, the tenth and last
      // constant AES-128 uses.
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Reached only for 256-bit keys, whose eight-word groups get an extra substitution at their
      // middle word.
      temp = SubWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  uint32_t* dw = ctx->ulDecKey;
  // The decryption schedule is the encryption one with its rounds in reverse, each inner round key
  // passed through InvMixColumns. With 10 rounds, dw[4..7] comes from w[36..39]. The first and
  // last keys stay as they are, because the equivalent inverse cipher does not move InvMixColumns
  // past them.
  for (int r = 0; r <= nr; ++r) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t v = w[4 * (nr - r) + c];
      dw[4 * r + c] = (r == 0 || r == nr) ? v : InvMixColumn(v);
    }
  }
  // Shorter keys leave the tail of both 60-word arrays unused; clearing it keeps words of an
  // earlier, longer key from staying in a reused context.
  for (int i = total; i < 60; ++i) w[i] = dw[i] = 0;
}

// The table-driven block functions keep round-key words in registers, and the compiler
// may spill them to the stack, where they would outlive the call (and AesWipe).
// Overwriting the stack just used, from a frame at the same depth, removes whatever is
// left there. (The AES-NI path wipes its own copy of the schedule explicitly.)
__attribute__((noinline)) void BurnStack() {
  unsigned char area[512];
  SecureWipe(area, sizeof area);
}

// The round count decides how far the schedules are read: 14 rounds end exactly at word 59. The
// instruction path also treats any count other than 10 or 12 as 14, so the public functions check
// here first.
bool ValidRounds(const AesContext* ctx) {
  return ctx->iRounds == 10 || ctx->iRounds == 12 || ctx->iRounds == 14;
}

// ---- table-driven form ----

void EncryptTable(const AesContext* ctx, uint8_t* block) {
  const uint32_t* rk = ctx->ulEncKey;
  uint32_t s0 = Load32(block) ^ rk[0];
  uint32_t s1 = Load32(block + 4) ^ rk[1];
  uint32_t s2 = Load32(block + 8) ^ rk[2];
  uint32_t s3 = Load32(block + 12) ^ rk[3];
  for (int r = 1; r < ctx->iRounds; ++r) {
    rk += 4;
    // ShiftRows is done by the choice of source words: output column 0 takes rows 0 to 3 from s0,
    // s1, s2 and s3, and each following column starts one word later.
    const uint32_t t0 = kT.te[0][s0 & 0xff] ^ kT.te[1][(s1 >> 8) & 0xff] ^
                        kT.te[2][(s2 >> 16) & 0xff] ^ kT.te[3][s3 >> 24] ^ rk[0];
    const uint32_t t1 = kT.te[0][s1 & 0xff] ^ kT.te[1][(s2 >> 8) & 0xff] ^
                        kT.te[2][(s3 >> 16) & 0xff] ^ kT.te[3][s0 >> 24] ^ rk[1];
    const uint32_t t2 = kT.te[0][s2 & 0xff] ^ kT.te[1][(s3 >> 8) & 0xff] ^
                        kT.te[2][(s0 >> 16) & 0xff] ^ kT.te[3][s1 >> 24] ^ rk[2];
    const uint32_t t3 = kT.te[0][s3 & 0xff] ^ kT.te[1][(s0 >> 8) & 0xff] ^
                        kT.te[2][(s1 >> 16) & 0xff] ^ kT.te[3][s2 >> 24] ^ rk[3];
    // The state is replaced only now, because all four new columns read the old values.
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // The final round has no MixColumns, so it uses the plain S-box instead of the combined tables.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t{kT.sbox[a & 0xff]} | uint32_t{kT.sbox[(b >> 8) & 0xff]} << 8 |
           uint32_t{kT.sbox[(c >> 16) & 0xff]} << 16 | uint32_t{kT.sbox[d >> 24]} << 24;
  };
  Store32(block, last(s0, s1, s2, s3) ^ rk[0]);
  Store32(block + 4, last(s1, s2, s3, s0) ^ rk[1]);
  Store32(block + 8, last(s2, s3, s0, s1) ^ rk[2]);
  Store32(block + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

void DecryptTable(const AesContext* ctx, uint8_t* block) {
  const uint32_t* rk = ctx->ulDecKey;
  uint32_t s0 = Load32(block) ^ rk[0];
  uint32_t s1 = Load32(block + 4) ^ rk[1];
  uint32_t s2 = Load32(block + 8) ^ rk[2];
  uint32_t s3 = Load32(block + 12) ^ rk[3];
  for (int r = 1; r < ctx->iRounds; ++r) {
    rk += 4;
    // InvShiftRows turns the other way, so the source words run s0, s3, s2, s1. The round key is
    // added after the table lookups, which works only with the transformed keys in ulDecKey.
    const uint32_t t0 = kT.td[0][s0 & 0xff] ^ kT.td[1][(s3 >> 8) & 0xff] ^
                        kT.td[2][(s2 >> 16) & 0xff] ^ kT.td[3][s1 >> 24] ^ rk[0];
    const uint32_t t1 = kT.td[0][s1 & 0xff] ^ kT.td[1][(s0 >> 8) & 0xff] ^
                        kT.td[2][(s3 >> 16) & 0xff] ^ kT.td[3][s2 >> 24] ^ rk[1];
    const uint32_t t2 = kT.td[0][s2 & 0xff] ^ kT.td[1][(s1 >> 8) & 0xff] ^
                        kT.td[2][(s0 >> 16) & 0xff] ^ kT.td[3][s3 >> 24] ^ rk[2];
    const uint32_t t3 = kT.td[0][s3 & 0xff] ^ kT.td[1][(s2 >> 8) & 0xff] ^
                        kT.td[2][(s1 >> 16) & 0xff] ^ kT.td[3][s0 >> 24] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // As in encryption, the last round leaves out the column mixing and needs only the inverse
  // S-box.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t{kT.invSbox[a & 0xff]} | uint32_t{kT.invSbox[(b >> 8) & 0xff]} << 8 |
           uint32_t{kT.invSbox[(c >> 16) & 0xff]} << 16 | uint32_t{kT.invSbox[d >> 24]} << 24;
  };
  Store32(block, last(s0, s3, s2, s1) ^ rk[0]);
  Store32(block + 4, last(s1, s0, s3, s2) ^ rk[1]);
  Store32(block + 8, last(s2, s1, s0, s3) ^ rk[2]);
  Store32(block + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

inline void Xor16(uint8_t* dst, const uint8_t* src) {
  for (int i = 0; i < 16; ++i) dst[i] ^= src[i];
}

// Kept out of line so that its stack frame is gone when EncryptBlocksTable calls BurnStack, whose
// own frame then covers the same area.
__attribute__((noinline)) void EncryptBlocksTableOnly(AesContext* ctx, uint8_t* p, size_t n) {
  for (; n; --n, p += 16) {
    if (ctx->iMode == kAesModeCbc) {
      Xor16(p, ctx->ucChain);
      EncryptTable(ctx, p);
      // The chain lives in the context, so a message may be split over several calls as long as
      // each holds whole blocks.
      std::memcpy(ctx->ucChain, p, 16);
    } else {
      EncryptTable(ctx, p);
    }
  }
}

__attribute__((noinline)) void DecryptBlocksTableOnly(AesContext* ctx, uint8_t* p, size_t n) {
  for (; n; --n, p += 16) {
    if (ctx->iMode == kAesModeCbc) {
      uint8_t kept[16];
      // Decryption overwrites the block in place, yet its ciphertext is the chaining value for the
      // next block, so it is saved first.
      std::memcpy(kept, p, 16);
      DecryptTable(ctx, p);
      Xor16(p, ctx->ucChain);
      std::memcpy(ctx->ucChain, kept, 16);
    } else {
      DecryptTable(ctx, p);
    }
  }
}

void EncryptBlocksTable(AesContext* ctx, uint8_t* p, size_t n) {
  EncryptBlocksTableOnly(ctx, p, n);
  BurnStack();
}

void DecryptBlocksTable(AesContext* ctx, uint8_t* p, size_t n) {
  DecryptBlocksTableOnly(ctx, p, n);
  BurnStack();
}

// ---- AES instructions ----

#ifdef VORNIK_AES_X86

#define AES_NI_TARGET __attribute__((target("aes,sse4.1")))

// Both features are required because the functions below are compiled for both. A processor
// without this CPUID leaf counts as having neither.
bool CpuHasAes() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_AES) && (c & bit_SSE4_1);
}

AES_NI_TARGET inline __m128i LoadBlock(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

AES_NI_TARGET inline void StoreBlock(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Eight blocks at a time keep both AES units busy where the blocks are independent.
constexpr size_t kLanes = 8;

// The round count is a template argument, so the key array has a fixed size and the round loops
// have constant bounds.
template <int Nr>
AES_NI_TARGET void EncryptBlocksNi(AesContext* ctx, uint8_t* p, size_t n) {
  __m128i rk[Nr + 1];
  // Reading the schedule words as bytes gives the right key bytes because x86 stores the low byte
  // first, matching Load32.
  for (int r = 0; r <= Nr; ++r) rk[r] = LoadBlock(reinterpret_cast<const uint8_t*>(ctx->ulEncKey + 4 * r));
  // CBC encryption goes one block at a time, since each block needs the previous ciphertext before
  // it can start.
  if (ctx->iMode == kAesModeCbc) {
    __m128i chain = LoadBlock(ctx->ucChain);
    for (; n; --n, p += 16) {
      __m128i s = _mm_xor_si128(_mm_xor_si128(LoadBlock(p), chain), rk[0]);
      for (int r = 1; r < Nr; ++r) s = _mm_aesenc_si128(s, rk[r]);
      chain = _mm_aesenclast_si128(s, rk[Nr]);
      StoreBlock(p, chain);
    }
    StoreBlock(ctx->ucChain, chain);
    // This branch returns early, so it has to wipe its copy of the round keys itself.
    SecureWipe(rk, sizeof rk);
    return;
  }
  // 19 blocks, for example, run as two groups of eight here and three single blocks in the loop
  // below.
  for (; n >= kLanes; n -= kLanes, p += 16 * kLanes) {
    __m128i s[kLanes];
    for (size_t i = 0; i < kLanes; ++i) s[i] = _mm_xor_si128(LoadBlock(p + 16 * i), rk[0]);
    for (int r = 1; r < Nr; ++r) {
      for (size_t i = 0; i < kLanes; ++i) s[i] = _mm_aesenc_si128(s[i], rk[r]);
    }
    for (size_t i = 0; i < kLanes; ++i) StoreBlock(p + 16 * i, _mm_aesenclast_si128(s[i], rk[Nr]));
  }
  for (; n; --n, p += 16) {
    __m128i s = _mm_xor_si128(LoadBlock(p), rk[0]);
    for (int r = 1; r < Nr; ++r) s = _mm_aesenc_si128(s, rk[r]);
    StoreBlock(p, _mm_aesenclast_si128(s, rk[Nr]));
  }
  SecureWipe(rk, sizeof rk);
}

template <int Nr>
AES_NI_TARGET void DecryptBlocksNi(AesContext* ctx, uint8_t* p, size_t n) {
  __m128i rk[Nr + 1];
  for (int r = 0; r <= Nr; ++r) rk[r] = LoadBlock(reinterpret_cast<const uint8_t*>(ctx->ulDecKey + 4 * r));
  const bool cbc = ctx->iMode == kAesModeCbc;
  __m128i chain = cbc ? LoadBlock(ctx->ucChain) : _mm_setzero_si128();
  // Unlike encryption, CBC decryption can use the lanes too: each block needs only ciphertext,
  // which is all available beforehand.
  for (; n >= kLanes; n -= kLanes, p += 16 * kLanes) {
    __m128i c[kLanes], s[kLanes];
    for (size_t i = 0; i < kLanes; ++i) {
      c[i] = LoadBlock(p + 16 * i);
      s[i] = _mm_xor_si128(c[i], rk[0]);
    }
    for (int r = 1; r < Nr; ++r) {
      for (size_t i = 0; i < kLanes; ++i) s[i] = _mm_aesdec_si128(s[i], rk[r]);
    }
    for (size_t i = 0; i < kLanes; ++i) s[i] = _mm_aesdeclast_si128(s[i], rk[Nr]);
    if (cbc) {
      // The first lane uses the chain from the previous group, and each other lane the ciphertext
      // before it. That comes from the copies in c, and the last copy becomes the chain for what
      // follows.
      s[0] = _mm_xor_si128(s[0], chain);
      for (size_t i = 1; i < kLanes; ++i) s[i] = _mm_xor_si128(s[i], c[i - 1]);
      chain = c[kLanes - 1];
    }
    for (size_t i = 0; i < kLanes; ++i) StoreBlock(p + 16 * i, s[i]);
  }
  for (; n; --n, p += 16) {
    const __m128i c = LoadBlock(p);
    __m128i s = _mm_xor_si128(c, rk[0]);
    for (int r = 1; r < Nr; ++r) s = _mm_aesdec_si128(s, rk[r]);
    s = _mm_aesdeclast_si128(s, rk[Nr]);
    if (cbc) {
      s = _mm_xor_si128(s, chain);
      // Takes the ciphertext loaded before the store below replaces it with plaintext.
      chain = c;
    }
    StoreBlock(p, s);
  }
  // Only CBC writes the chain back; in ECB the context's chaining value stays untouched.
  if (cbc) StoreBlock(ctx->ucChain, chain);
  SecureWipe(rk, sizeof rk);
}

// Relaxed ordering is enough, as the flag publishes no other data.
std::atomic<bool> g_forceTables{false};

bool UseCpuInstructions() {
  // The processor is queried once, on first use, while the flag is read on every call. Both forms
  // share the schedules and the chain, so switching between calls needs no new AesInit.
  static const bool available = CpuHasAes();
  return available && !g_forceTables.load(std::memory_order_relaxed);
}

void EncryptBlocks(AesContext* ctx, uint8_t* p, size_t n) {
  if (!UseCpuInstructions()) return EncryptBlocksTable(ctx, p, n);
  switch (ctx->iRounds) {
    case 10: return EncryptBlocksNi<10>(ctx, p, n);
    case 12: return EncryptBlocksNi<12>(ctx, p, n);
    // Stands for 14 rounds, as the public entry points have already refused other counts.
    default: return EncryptBlocksNi<14>(ctx, p, n);
  }
}

void DecryptBlocks(AesContext* ctx, uint8_t* p, size_t n) {
  if (!UseCpuInstructions()) return DecryptBlocksTable(ctx, p, n);
  switch (ctx->iRounds) {
    case 10: return DecryptBlocksNi<10>(ctx, p, n);
    case 12: return DecryptBlocksNi<12>(ctx, p, n);
    default: return DecryptBlocksNi<14>(ctx, p, n);
  }
}

#else  // no AES instructions on this architecture

bool UseCpuInstructions() { return false; }
void EncryptBlocks(AesContext* ctx, uint8_t* p, size_t n) { EncryptBlocksTable(ctx, p, n); }
void DecryptBlocks(AesContext* ctx, uint8_t* p, size_t n) { DecryptBlocksTable(ctx, p, n); }

#endif

}  // namespace

// keyLength is in bytes. A null context or key, another length or an unknown mode returns 0 before
// anything is written, so an existing context keeps its state.
int AesInit(AesContext* ctx, int mode, int keyLength, const uint8_t* key, const uint8_t* iv) {
  if (!ctx || !key) return 0;
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return 0;
  if (mode != kAesModeEcb && mode != kAesModeCbc) return 0;
  const int nk = keyLength / 4;
  ctx->iKeyWords = nk;
  ctx->iRounds = nk + 6;
  ctx->iMode = mode;
  ExpandKey(ctx, nk, key);
  // A CBC context without an IV starts from a zero chain. In ECB mode a given IV is ignored.
  if (iv && mode == kAesModeCbc) {
    std::memcpy(ctx->ucChain, iv, 16);
  } else {
    std::memset(ctx->ucChain, 0, 16);
  }
  return 1;
}

// Goes through the multi-block function, so it has the same checks and, in CBC mode, also advances
// the chain.
void AesEncryptBlock(AesContext* ctx, uint8_t* block) { AesEncryptBlocks(ctx, block, 1); }

void AesDecryptBlock(AesContext* ctx, uint8_t* block) { AesDecryptBlocks(ctx, block, 1); }

// Works in place on count blocks of 16 bytes and adds no padding. Null pointers, a zero count or
// an invalid round count make it return silently with the data unchanged.
void AesEncryptBlocks(AesContext* ctx, uint8_t* blocks, size_t count) {
  if (!ctx || !blocks || !count || !ValidRounds(ctx)) return;
  EncryptBlocks(ctx, blocks, count);
#if !defined(__OPTIMIZE__)
  // Without optimisation the AES-NI path spills its vector temporaries (round keys among
  // them) to the stack as well: overwrite what it used.
  BurnStack();
#endif
}

// Encryption and decryption share one chaining value in the context, so a CBC message being
// decrypted must not be interleaved with encryption on the same context.
void AesDecryptBlocks(AesContext* ctx, uint8_t* blocks, size_t count) {
  if (!ctx || !blocks || !count || !ValidRounds(ctx)) return;
  DecryptBlocks(ctx, blocks, count);
#if !defined(__OPTIMIZE__)
  // Without optimisation the AES-NI path spills its vector temporaries (round keys among
  // them) to the stack as well: overwrite what it used.
  BurnStack();
#endif
}

// The mode and the round count keep their values, so AesInit must run again before the context is
// used for further data.
void AesWipe(AesContext* ctx) {
  if (!ctx) return;
  SecureWipe(ctx->ulEncKey, sizeof ctx->ulEncKey);
  SecureWipe(ctx->ulDecKey, sizeof ctx->ulDecKey);
  SecureWipe(ctx->ucChain, sizeof ctx->ucChain);
}

// Reports the form the next call would take, so it is false while the tables are forced, even on a
// capable processor.
bool AesUsesCpuInstructions() { return UseCpuInstructions(); }

void AesForceTableImplementation(bool force) {
#ifdef VORNIK_AES_X86
  // Applies to the whole process, not to one context. Block calls that have already chosen their
  // form finish with it.
  g_forceTables.store(force, std::memory_order_relaxed);
#else
  (void)force;
#endif
}
