// Random bytes from the system's generator: RtlGenRandom (exported by advapi32 as
// SystemFunction036), which draws from the same source as BCryptGenRandom.
#include <cstdint>
#include <cstring>

#include "os/random.h"
#include "base/wintypes.h"

#include <ntsecapi.h>

namespace os {

bool RandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    // RtlGenRandom takes a 32-bit length.
    const ULONG chunk = static_cast<ULONG>(length - done > 0x10000000u ? 0x10000000u : length - done);
    if (!RtlGenRandom(p + done, chunk)) {
      std::memset(buffer, 0, length);
      return false;
    }
    done += chunk;
  }
  return true;
}

}  // namespace os
