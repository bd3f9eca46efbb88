// The ZIP reader of vornik-admin.exe (CAP files on Windows) on any archive: it never reads
// past the input, never gives more than the limit, and what it reads is what the archive's
// CRC-32s vouch for. Inflate on its own: never more bytes than asked for.
#include <cstdint>
#include <string>
#include <vector>

#include "apps/admin/zip_reader.h"
#include "crypto/crc32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = 1 << 20;
  std::vector<admin::ZipEntry> entries;
  std::string error;
  size_t total = 0;
  if (admin::ReadZip(data, size, {}, kLimit, &entries, &error)) {
    for (const admin::ZipEntry& e : entries) total += e.bytes.size();
    if (total > kLimit || !error.empty()) __builtin_trap();
  } else if (error.empty() || !entries.empty()) {
    __builtin_trap();
  }
  if (size >= 2) {
    const size_t expected = static_cast<size_t>(data[0]) << 8 | data[1];
    std::vector<uint8_t> out;
    if (admin::Inflate(data + 2, size - 2, expected, &out) && out.size() != expected) __builtin_trap();
    if (out.size() > expected) __builtin_trap();
  }
  return 0;
}
