// The DESFire CRC-32 (reflected 0xEDB88320, preset 0xFFFFFFFF, no final complement).

#include "crypto/crc32.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/tests/hex.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Hex;

// The parameters are those of the catalogued CRC-32/JAMCRC, whose check value (the CRC of
// "123456789") is 0x340BC6D9, the complement of the IEEE CRC-32 check value 0xCBF43926.
TEST(Crc32Desfire, CheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32Desfire(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0x340BC6D9u);
  EXPECT_EQ(Crc32Desfire(nullptr, 0), 0xFFFFFFFFu);
  const uint8_t zero = 0;
  EXPECT_EQ(Crc32Desfire(&zero, 1), 0x2DFD1072u);  // ~CRC-32 of one zero byte (0xD202EF8D)
  // The common CRC-32 of the same input: its catalogued check value, and one zero byte.
  EXPECT_EQ(Crc32IsoHdlc(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0xCBF43926u);
  EXPECT_EQ(Crc32IsoHdlc(&zero, 1), 0xD202EF8Du);
}

// A message followed by its CRC, least significant byte first, has CRC 0: this is how the
// card checks the key-change cryptogram, so it pins the byte order too.
TEST(Crc32Desfire, MessageWithItsCrcLeavesZero) {
  // C4 01, a new 16-byte key, key version 00: the 19 bytes of a key change.
  Bytes msg = Hex("C4 01 00112233445566778899AABBCCDDEEFF 00");
  const uint32_t crc = Crc32Desfire(msg.data(), msg.size());
  for (int i = 0; i < 4; ++i) msg.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(Crc32Desfire(msg.data(), msg.size()), 0u);
  msg[5] ^= 0x10;
  EXPECT_NE(Crc32Desfire(msg.data(), msg.size()), 0u);
}

}  // namespace
