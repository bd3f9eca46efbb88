// Data protection for the calling account: a byte string is turned into a blob that only
// the same account on the same machine can turn back.
//
// Windows: DPAPI (CryptProtectData / CryptUnprotectData, user scope).
// Elsewhere: AES-256-GCM under a per-account 32-byte key file that only that account can
// read, created on first use (protect_linux.cpp has the file and blob formats).
//
// The process-wide implementation is os::Protection(); tests install their own with
// os::SetProtection().
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/wintypes.h"
#include "base/wipe.h"

namespace os {

// An allocator that wipes memory before it is returned to the heap, for buffers that hold
// secrets (PINs, keys, unprotected data).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer for secrets: wiped whenever its storage is released.
using SecretBytes = std::vector<BYTE, WipingAllocator<BYTE>>;

// A string for secrets. Its heap storage is wiped whenever it is given back (the
// allocator); a short text lives inside the object itself (the small-string buffer),
// where no allocator sees it, so the destructor also wipes that buffer, including what an
// earlier short text left there before the string grew onto the heap.
template <class C>
class WipedString : public std::basic_string<C, std::char_traits<C>, WipingAllocator<C>> {
  using Base = std::basic_string<C, std::char_traits<C>, WipingAllocator<C>>;

 public:
  using Base::Base;
  using Base::operator=;
  WipedString() noexcept = default;
  WipedString(const Base& other) : Base(other) {}
  WipedString(Base&& other) noexcept : Base(std::move(other)) {}
  WipedString(const WipedString&) = default;
  WipedString(WipedString&&) noexcept = default;
  WipedString& operator=(const WipedString&) = default;
  WipedString& operator=(WipedString&&) noexcept = default;
  ~WipedString() { Wipe(); }

  // Overwrites every character the string owns (its whole capacity) and empties it.
  void Wipe() noexcept {
    WipeText(static_cast<Base&>(*this));
    // An empty string gives its heap block back (wiped) and uses the in-object buffer
    // again, which is then wiped as well.
    this->shrink_to_fit();
    WipeText(static_cast<Base&>(*this));
  }
};

// Result of a protect or unprotect call: a Win32 error code (ERROR_SUCCESS on success) and,
// on failure, a sentence for the diagnostic log that says what went wrong. Never contains
// the data itself.
struct ProtectStatus {
  DWORD code = ERROR_SUCCESS;
  std::string detail;

  bool ok() const { return code == ERROR_SUCCESS; }
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // Protects plain for the calling account; on success blob holds the protected form.
  virtual ProtectStatus Protect(std::span<const BYTE> plain, std::vector<BYTE>& blob) = 0;

  // Turns a blob made by Protect back into its plain bytes. A damaged, truncated or
  // foreign blob (another account's, another machine's) fails with ERROR_INVALID_DATA and
  // leaves plain empty.
  virtual ProtectStatus Unprotect(std::span<const BYTE> blob, SecretBytes& plain) = 0;

  // Does the implementation's once-per-process set-up now, so that the first Protect or
  // Unprotect, which a person at the logon screen waits for, does not pay for it. Touches
  // no key and no file; safe to call from any thread, any number of times.
  virtual void Prepare() {}
};

// The process-wide implementation: the platform's unless a test or program has installed
// another with SetProtection.
DataProtection& Protection();
// Installs p as the process-wide implementation (not owned; null restores the platform's).
// Returns the one installed before.
DataProtection* SetProtection(DataProtection* p);

// The platform's own implementation for the calling account.
DataProtection& PlatformProtection();

#ifndef _WIN32
// The implementation behind PlatformProtection() here: one key file per account in one
// directory. account is the number bound into every blob and naming the key file
// ("<account>.key"); the platform's instance uses the effective uid. Whatever the account
// number, a key file is used only when it belongs to the process's effective uid and grants
// no access to group or others.
class KeyFileProtection : public DataProtection {
 public:
  KeyFileProtection(std::string keyDirectory, uint32_t account);

  ProtectStatus Protect(std::span<const BYTE> plain, std::vector<BYTE>& blob) override;
  ProtectStatus Unprotect(std::span<const BYTE> blob, SecretBytes& plain) override;
  void Prepare() override;

  const std::string& KeyFilePath() const { return keyFile_; }

 private:
  std::string directory_;
  std::string keyFile_;
  uint32_t account_;
};

// The key directory of the platform's instance: $VORNIK_PROTECT_KEY_DIR when set, else
// $VORNIK_SYSTEM_ROOT/protect, else /var/lib/vornik/protect. Read on every call.
std::string ProtectionKeyDirectory();
#endif

}  // namespace os
