// The CRC-32 of DESFire EV1 (the cryptogram of an AES key change): the IEEE 802.3 polynomial
// in reflected form (0xEDB88320), register preset to 0xFFFFFFFF, no final complement. The
// card expects the four bytes least significant first.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32Desfire(const uint8_t* data, size_t length);

// The common CRC-32 (CRC-32/ISO-HDLC of IEEE 802.3, zlib and PNG): the same register with the
// final complement. Check value (the CRC of "123456789") 0xCBF43926.
uint32_t Crc32IsoHdlc(const uint8_t* data, size_t length);
