// Overwriting key material with zeros in a way the optimiser may not drop.
#pragma once

#include <cstddef>

namespace crypto_internal {

inline void Wipe(void* p, std::size_t n) {
#if defined(__GNUC__)
  // memset, kept by telling the compiler that the memory is read afterwards.
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
#endif
}

}  // namespace crypto_internal
