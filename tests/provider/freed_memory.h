// A check that no freed heap block of this test program holds a secret the test typed.
//
// While a FreedSecretWatch lives, every block given back is scanned for its texts, in
// their wide (wchar_t), UTF-16LE and, where asked, ANSI (ASCII) forms:
//   - sanitizer builds (ASan, TSan): every free of the program, whatever frees it
//     (operator delete of every form, free, realloc, the COM task allocator), through the
//     sanitizer allocator's free hook;
//   - other builds: the replacement operator delete (every form) of this program and the
//     COM task allocator; a block that C code frees with free() is not seen there.
// The first hit prints the stack that freed the block (sanitizer builds).
#pragma once

#include <initializer_list>
#include <string>

namespace host {

struct WatchedSecret {
  const wchar_t* text;
  bool ansiToo;  // also look for its ASCII bytes (not for PINs: the emulated cards hold them)
};

class FreedSecretWatch {
 public:
  // printStack: print the stack that frees the first block with a secret (sanitizer builds).
  explicit FreedSecretWatch(std::initializer_list<WatchedSecret> secrets, bool printStack = true);
  ~FreedSecretWatch();
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

  // Freed blocks that held a secret so far, and what the first one held ("" when none).
  int Hits() const;
  std::string FirstHit() const;
};

}  // namespace host
