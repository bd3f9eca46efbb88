// Overwriting key material with zeros in a way the optimiser may not drop.
#pragma once

#include <cstddef>

namespace crypto_internal {

inline void Wipe(void* p, std::size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

}  // namespace crypto_internal
