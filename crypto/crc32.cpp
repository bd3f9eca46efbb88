#include "crypto/crc32.h"

namespace {

struct CrcTable {
  uint32_t v[256];
};

constexpr CrcTable MakeTable() {
  CrcTable t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t.v[n] = c;
  }
  return t;
}

constexpr CrcTable kTable = MakeTable();

}  // namespace

uint32_t Crc32Desfire(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; data && i < length; ++i) crc = kTable.v[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

uint32_t Crc32IsoHdlc(const uint8_t* data, size_t length) { return ~Crc32Desfire(data, length); }
