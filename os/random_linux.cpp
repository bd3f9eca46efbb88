// Random bytes from the kernel's generator (getrandom(2), blocking only until the pool is
// first initialised at boot).
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/random.h"

namespace os {

bool RandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = getrandom(p + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(buffer, 0, length);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace os
