// Overwriting secrets (PINs, passwords, keys, their copies) with zeros in a way the
// optimiser may not drop: the one way every layer wipes bytes and texts.
#pragma once

#include <cstddef>
#include <string>

inline void SecureWipe(void* p, std::size_t n) {
  if (p == nullptr || n == 0) return;
#if defined(__GNUC__)
  // memset, kept by telling the compiler that the memory is read afterwards.
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
#endif
}

// Overwrites a string's whole buffer (its capacity: a text that was cut keeps its old tail
// behind the end) with zeros, then empties it.
template <class C, class Traits, class Alloc>
void WipeText(std::basic_string<C, Traits, Alloc>& text) {
  SecureWipe(text.data(), (text.capacity() + 1) * sizeof(C));
  text.clear();
}
