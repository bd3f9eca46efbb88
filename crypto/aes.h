// AES (FIPS-197) with 128-, 192- and 256-bit keys, in ECB or CBC over whole 16-byte blocks,
// through a small context that its user owns by value.
//
// On x86 processors with the AES instructions those are used (detected at run time);
// elsewhere a table-driven form gives the same results.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kAesModeEcb = 0;
inline constexpr int kAesModeCbc = 1;

struct AesContext {
  int32_t iKeyWords;        // Nk: 4, 6 or 8
  int32_t iRounds;          // Nr = Nk + 6
  int32_t iMode;            // kAesModeEcb or kAesModeCbc
  uint32_t ulEncKey[60];    // cipher round keys, (Nr + 1) x 4 words used
  uint32_t ulDecKey[60];    // equivalent inverse cipher round keys (FIPS-197 5.3.5)
  uint8_t ucChain[16];      // CBC chaining value, updated after every block
};
// Round-key words hold the key bytes of their column least significant first, so that on
// the little-endian machines we run on the schedules are the round keys' byte strings.

// Sets the mode, expands both schedules and sets the chaining value to `iv` (16 bytes), or
// to zeros when `iv` is null or the mode is ECB. Returns 1, or 0 when the key length is not
// 16, 24 or 32, the mode is neither ECB nor CBC, or a pointer is missing; the context is
// then unchanged.
int AesInit(AesContext* ctx, int mode, int keyLength, const uint8_t* key, const uint8_t* iv);

// One block in place. CBC: XOR with the chaining value, encipher; the result is the new
// chaining value.
void AesEncryptBlock(AesContext* ctx, uint8_t* block);

// One block in place. CBC: decipher, XOR with the chaining value; the ciphertext is the new
// chaining value.
void AesDecryptBlock(AesContext* ctx, uint8_t* block);

// `count` consecutive blocks in place; the same as that many single-block calls.
void AesEncryptBlocks(AesContext* ctx, uint8_t* blocks, size_t count);
void AesDecryptBlocks(AesContext* ctx, uint8_t* blocks, size_t count);

// Zeros both schedules and the chaining value.
void AesWipe(AesContext* ctx);

// For tests and benchmarks: whether the AES instructions are in use, and a switch that
// makes every later call use the table-driven form (false returns to the default).
bool AesUsesCpuInstructions();
void AesForceTableImplementation(bool force);
