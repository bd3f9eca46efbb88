// The record stream cipher that enciphers the credential records on the cards and the
// scrambled configuration values, and the hex-digit helper of the PIN tiles.
//
// The cipher is RC4's key scheduling over a 256-byte permutation followed by a keystream
// generator that works on the first 16 entries of that permutation only. It is the system's
// own format, kept so that cards and stored values written earlier stay readable; it is not
// a strong cipher. The same call enciphers and deciphers.
#pragma once

#include <cstdint>

// Fills the 256-byte `state` from the key.
//  - key null and length 0: the low bytes of 256 values of std::rand seeded with the current
//    time (a state that cannot be recreated, and not an unpredictable one either);
//  - length 1 to 255: the key repeated; 256: the key; above 256: the nibble-swapped
//    identity with every key byte XORed in at its position modulo 256.
// Returns false, with `state` set to the identity permutation, when a key is given with a
// length of 0 (no card detected yet: the caller must fail rather than use a keyless state),
// or when the length is negative, or a key is missing for a positive length.
[[nodiscard]] bool CipherKeySetup(uint8_t* state, const uint8_t* key, int length);

// Writes `length` bytes of input XOR keystream to `output`, or over `input` when `output`
// is null. The state is only read: every call starts the keystream afresh.
void CipherCrypt(const uint8_t* state, uint8_t* input, int length, uint8_t* output = nullptr);

// Two hex digits to one byte, the first giving the high four bits; a character other than
// 0-9, A-F and a-f counts as 0.
uint8_t HexPairToByte(char high, char low);
