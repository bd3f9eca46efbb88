// Single DES (FIPS 46-3) and two-key triple DES in encrypt-decrypt-encrypt form (K1, K2, K1),
// exported by both libraries as plain functions with the platform's standard calling
// convention and undecorated names.
//
// Key schedule: 65 ints, owned by the caller and filled by KeyInit.
//   [0]      header: +8 / -8 single DES encryption / decryption, +16 / -16 triple DES
//   [1..32]  round keys of key bytes 0-7, two words per round, in the order applied
//   [33..64] round keys of key bytes 8-15 (triple DES), in the opposite order
// _des and _ddes take the address of [1] (or [33] for _des alone).
//
// Keys are 8 or 16 bytes; the least significant bit of each byte is its parity bit, which
// DES ignores. Blocks are 8 bytes; nothing is padded.
#pragma once

#include "base/wintypes.h"

// Number of ints in a key schedule.
inline constexpr int kDesScheduleInts = 65;

extern "C" {

// Sets every byte of `key` to odd parity by flipping its least significant bit where needed.
// Returns 0 when every byte already had odd parity, -1 when at least one byte was changed.
int WINAPI KeyParity(unsigned char* key, int length);

// True when every one of the `length` bytes has odd parity; false for a length above 32
// or below 0, or a null key.
bool WINAPI IsKeyParity(const unsigned char* key, int length);

// Builds the schedule of an 8-byte (DES) or 16-byte (two-key triple DES) key. `mode` 1
// schedules decryption, any other value encryption. Returns 0, or -1 for another length
// or a missing pointer (the schedule is then untouched).
int WINAPI KeyInit(const unsigned char* key, int length, int mode, int* schedule);

// One DES block with the 16 round keys at `subkeys` (schedule + 1 or schedule + 33).
void WINAPI _des(const unsigned char* in, unsigned char* out, const int* subkeys);

// One triple-DES block: _des with `subkeys`, then with `subkeys + 32`, then with `subkeys`.
void WINAPI _ddes(const unsigned char* in, unsigned char* out, const int* subkeys);

// ECB over `length` bytes (a multiple of 8); triple DES when the header is +16 or -16.
// Returns 0, or -1 when the length is not a multiple of 8 or a pointer is missing
// (nothing is written).
int WINAPI DES_ECB(const unsigned char* in, int length, unsigned char* out, const int* schedule);

// CBC over `length` bytes (a multiple of 8) with the 8-byte chaining value `iv`, which holds
// the last ciphertext block afterwards. A header above 0 enciphers, 0 or below deciphers.
// `in` and `out` may be the same buffer (but must not overlap otherwise). Returns 0, or -1
// when the length is not a multiple of 8 or a pointer is missing (nothing is written).
int WINAPI DES_CBC(const unsigned char* in, int length, unsigned char* iv, unsigned char* out,
                   const int* schedule);

}  // extern "C"
