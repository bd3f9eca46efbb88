// Data protection without DPAPI: AES-256-GCM (OpenSSL) under a per-account key.
//
// Key file: <directory>/<uid>.key, exactly 32 random bytes, mode 0600, owned by the account,
// in a directory that is created with mode 0700 and must not be writable by group or
// others. It is created on first Protect: written to a private temporary file and then
// hard-linked to its name, which fails when the name exists, so two processes racing on
// first use end up with the one key that was linked first and never see a half-written
// file. A key file that belongs to another uid, grants any access to group or others, is a
// symbolic link or has the wrong size is refused, never repaired or replaced (replacing it
// would make every earlier blob unreadable).
//
// Blob (all integers big-endian):
//   offset 0  2 bytes  magic "VP"
//          2  1 byte   format version (1)
//          3  4 bytes  account (uid) the blob belongs to
//          7 12 bytes  GCM nonce, random per blob
//         19  n bytes  ciphertext (n = plaintext length)
//       19+n 16 bytes  GCM tag
// Bytes 0..6 are the additional authenticated data, so the account and version cannot be
// changed without failing the tag; the nonce is authenticated as the GCM IV.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "os/environment.h"
#include "os/nothrow.h"
#include "os/protect.h"
#include "os/random.h"

namespace os {

namespace {

constexpr BYTE kMagic[2] = {'V', 'P'};
constexpr BYTE kVersion = 1;
constexpr size_t kHeaderSize = 7;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;
constexpr size_t kKeySize = 32;
// EVP takes int lengths; nothing protected here comes near this.
constexpr size_t kMaxPlain = 1u << 30;

struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { SecureWipe(bytes.data(), bytes.size()); }
};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // also wipes the expanded key
};

ProtectStatus Fail(DWORD code, std::string detail) { return ProtectStatus{code, std::move(detail)}; }

// The result of a call that ran out of memory (no text: there may be no room for one).
ProtectStatus OutOfMemory() noexcept { return ProtectStatus{ERROR_OUTOFMEMORY, {}}; }

ProtectStatus FailErrno(const std::string& what, const std::string& path, int err) {
  DWORD code = ERROR_CANTOPEN;
  switch (err) {
    case EACCES:
    case EPERM: code = ERROR_ACCESS_DENIED; break;
    case ENOENT:
    case ENOTDIR: code = ERROR_PATH_NOT_FOUND; break;
    case ENOSPC:
    case EDQUOT: code = ERROR_DISK_FULL; break;
    default: break;
  }
  return Fail(code, "data protection: " + what + " " + path + ": " + std::strerror(err));
}

void PutBe32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

uint32_t GetBe32(const BYTE* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

std::string OctalMode(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Checks that nobody but the directory's owner (this account or root) can change what the
// key directory holds. create: make it when missing (mode 0700; its parent, the system
// root, once with 0755). Without create a missing directory passes: the key file is then
// missing too, and reading it says so.
ProtectStatus CheckDirectory(const std::string& dir, bool create) {
  if (dir.empty()) return Fail(ERROR_PATH_NOT_FOUND, "data protection: no key directory");
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return FailErrno("cannot create key directory", dir, errno);
    const std::string parent = ParentOf(dir);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
      return FailErrno("cannot create directory", parent, errno);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return FailErrno("cannot create key directory", dir, errno);
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (!create && errno == ENOENT) return {};
    return FailErrno("cannot reach key directory", dir, errno);
  }
  if (!S_ISDIR(st.st_mode))
    return Fail(ERROR_ACCESS_DENIED, "data protection: " + dir + " is not a directory");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Fail(ERROR_ACCESS_DENIED, "data protection: key directory " + dir +
                                         " belongs to uid " + std::to_string(st.st_uid) +
                                         "; refused");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Fail(ERROR_ACCESS_DENIED, "data protection: key directory " + dir +
                                         " is writable by other accounts (mode " +
                                         OctalMode(st.st_mode) + "); refused");
  return {};
}

bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Makes a new key file at path unless one appears there first. Success also when another
// process won the race; the caller then reads whichever key is in place.
ProtectStatus CreateKeyFile(const std::string& path) {
  Key key;
  unsigned char suffix[8];
  if (!RandomBytes(key.bytes.data(), key.bytes.size()) || !RandomBytes(suffix, sizeof suffix))
    return Fail(ERROR_CANTWRITE, "data protection: the system random source failed");
  char tmpName[64];
  std::snprintf(tmpName, sizeof tmpName, ".tmp.%ld.%02x%02x%02x%02x%02x%02x%02x%02x",
                static_cast<long>(::getpid()), suffix[0], suffix[1], suffix[2], suffix[3],
                suffix[4], suffix[5], suffix[6], suffix[7]);
  const std::string tmp = path + tmpName;

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FailErrno("cannot create key file", tmp, errno);
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, key.bytes.data(), key.bytes.size()) &&
            ::fsync(fd) == 0;
  const int writeErr = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return FailErrno("cannot write key file", tmp, writeErr);
  }

  int linkErr = 0;
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    linkErr = errno;
    if (linkErr == EPERM || linkErr == EOPNOTSUPP) {
      // File systems without hard links: an exclusive rename gives the same guarantee.
      linkErr = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0
                    ? 0
                    : errno;
    }
  }
  ::unlink(tmp.c_str());
  if (linkErr != 0 && linkErr != EEXIST) return FailErrno("cannot install key file", path, linkErr);

  const int dfd = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Opens the key file without following a link and without waiting: a FIFO or device in
// its place opens at once and is refused by the checks on the open descriptor.
int OpenKeyFile(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Reads the account's key. create: make the key file when it does not exist yet. Type,
// owner, mode and size are checked on the open descriptor, then the bytes are read.
ProtectStatus LoadKey(const std::string& path, bool create, Key& key) {
  int fd = OpenKeyFile(path);
  if (fd < 0 && errno == ENOENT && create) {
    ProtectStatus st = CreateKeyFile(path);
    if (!st.ok()) return st;
    fd = OpenKeyFile(path);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT)
      return Fail(ERROR_INVALID_DATA, "data protection: no key file " + path +
                                          ": this account has protected nothing here");
    if (err == ELOOP)
      return Fail(ERROR_ACCESS_DENIED,
                  "data protection: key file " + path + " is a symbolic link; refused");
    return FailErrno("cannot open key file", path, err);
  }

  struct stat st{};
  ProtectStatus result;
  if (::fstat(fd, &st) != 0) {
    result = FailErrno("cannot inspect key file", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    result = Fail(ERROR_ACCESS_DENIED,
                  "data protection: key file " + path + " is not a regular file; refused");
  } else if (st.st_uid != ::geteuid()) {
    result = Fail(ERROR_ACCESS_DENIED, "data protection: key file " + path +
                                           " belongs to uid " + std::to_string(st.st_uid) +
                                           ", not to this account (uid " +
                                           std::to_string(::geteuid()) + "); refused");
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    result = Fail(ERROR_ACCESS_DENIED, "data protection: key file " + path +
                                           " is accessible by other accounts (mode " +
                                           OctalMode(st.st_mode) + "); refused");
  } else if (st.st_size != static_cast<off_t>(kKeySize)) {
    result = Fail(ERROR_INVALID_DATA, "data protection: key file " + path + " has " +
                                          std::to_string(st.st_size) + " bytes, not " +
                                          std::to_string(kKeySize) + "; refused");
  } else {
    size_t got = 0;
    while (got < kKeySize) {
      const ssize_t r = ::read(fd, key.bytes.data() + got, kKeySize - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != kKeySize) result = Fail(ERROR_READ_FAULT, "data protection: cannot read key file " + path);
  }
  ::close(fd);
  return result;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = os::EnvironmentSetting(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string ProtectionKeyDirectory() {
  const char* dir = os::EnvironmentSetting("VORNIK_PROTECT_KEY_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  std::string root = EnvOr("VORNIK_SYSTEM_ROOT", "/var/lib/vornik");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/protect";
}

KeyFileProtection::KeyFileProtection(std::string keyDirectory, uint32_t account)
    : directory_(std::move(keyDirectory)),
      keyFile_(directory_ + "/" + std::to_string(account) + ".key"),
      account_(account) {}

ProtectStatus KeyFileProtection::Protect(std::span<const BYTE> plain, std::vector<BYTE>& blob) {
  return NoThrow(OutOfMemory(), OutOfMemory(), [&]() -> ProtectStatus {
    blob.clear();
    if (plain.size() > kMaxPlain)
      return Fail(ERROR_INVALID_PARAMETER, "data protection: data too long to protect");
    if (ProtectStatus st = CheckDirectory(directory_, /*create=*/true); !st.ok()) return st;
    Key key;
    if (ProtectStatus st = LoadKey(keyFile_, /*create=*/true, key); !st.ok()) return st;

    std::vector<BYTE> out(kOverhead + plain.size());
    out[0] = kMagic[0];
    out[1] = kMagic[1];
    out[2] = kVersion;
    PutBe32(&out[3], account_);
    BYTE* nonce = &out[kHeaderSize];
    BYTE* cipher = nonce + kNonceSize;
    BYTE* tag = cipher + plain.size();
    if (!RandomBytes(nonce, kNonceSize))
      return Fail(ERROR_CANTWRITE, "data protection: the system random source failed");

    CipherCtx c;
    int len = 0;
    const bool ok =
        c.ctx != nullptr &&
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, out.data(), static_cast<int>(kHeaderSize)) == 1 &&
        (plain.empty() || EVP_EncryptUpdate(c.ctx, cipher, &len, plain.data(),
                                            static_cast<int>(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(c.ctx, tag, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    if (!ok) return Fail(ERROR_INVALID_FUNCTION, "data protection: AES-256-GCM encryption failed");
    blob = std::move(out);
    return {};
  });
}

ProtectStatus KeyFileProtection::Unprotect(std::span<const BYTE> blob, SecretBytes& plain) {
  return NoThrow(OutOfMemory(), OutOfMemory(), [&]() -> ProtectStatus {
    plain.clear();
    if (blob.size() < kOverhead)
      return Fail(ERROR_INVALID_DATA, "data protection: blob of " + std::to_string(blob.size()) +
                                          " bytes is truncated (at least " +
                                          std::to_string(kOverhead) + " expected)");
    if (blob[0] != kMagic[0] || blob[1] != kMagic[1])
      return Fail(ERROR_INVALID_DATA, "data protection: not a protected blob (bad magic)");
    if (blob[2] != kVersion)
      return Fail(ERROR_INVALID_DATA, "data protection: unsupported blob version " +
                                          std::to_string(blob[2]));
    const uint32_t owner = GetBe32(&blob[3]);
    if (owner != account_)
      return Fail(ERROR_INVALID_DATA, "data protection: blob belongs to account " +
                                          std::to_string(owner) + ", not to account " +
                                          std::to_string(account_));
    const size_t n = blob.size() - kOverhead;
    if (n > kMaxPlain) return Fail(ERROR_INVALID_DATA, "data protection: blob too long");

    if (ProtectStatus st = CheckDirectory(directory_, /*create=*/false); !st.ok()) return st;
    Key key;
    if (ProtectStatus st = LoadKey(keyFile_, /*create=*/false, key); !st.ok()) return st;

    const BYTE* nonce = blob.data() + kHeaderSize;
    const BYTE* cipher = nonce + kNonceSize;
    unsigned char tag[kTagSize];
    std::memcpy(tag, cipher + n, kTagSize);

    SecretBytes out(n);
    CipherCtx c;
    int len = 0;
    const bool ok =
        c.ctx != nullptr &&
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &len, blob.data(), static_cast<int>(kHeaderSize)) == 1 &&
        (n == 0 || EVP_DecryptUpdate(c.ctx, out.data(), &len, cipher, static_cast<int>(n)) == 1) &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, out.data() + n, &len) == 1;
    if (!ok) {
      SecureWipe(out.data(), out.size());
      return Fail(ERROR_INVALID_DATA,
                  "data protection: blob failed authentication (damaged, or protected under "
                  "another key)");
    }
    plain = std::move(out);
    return {};
  });
}

// OpenSSL's first use in a process loads its configuration and builds the provider's
// algorithm tables (the implicit fetch of AES-256-GCM): about 8 million instructions, some
// milliseconds, against a few thousand for every later encryption. One throwaway
// encryption under a zero key pays for that once, wherever the caller chooses.
void KeyFileProtection::Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    CipherCtx c;
    unsigned char zero[kKeySize] = {};
    unsigned char tag[kTagSize];
    int len = 0;
    if (c.ctx != nullptr &&
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) == 1 &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, zero, zero) == 1) {
      EVP_EncryptFinal_ex(c.ctx, tag, &len);
    }
  });
}

namespace {

// The calling account's protection; the directory is looked up on every call so that a
// host (or a test) that sets the environment later is honoured.
class PlatformKeyFileProtection final : public DataProtection {
 public:
  ProtectStatus Protect(std::span<const BYTE> plain, std::vector<BYTE>& blob) override {
    return KeyFileProtection(ProtectionKeyDirectory(), ::geteuid()).Protect(plain, blob);
  }
  ProtectStatus Unprotect(std::span<const BYTE> blob, SecretBytes& plain) override {
    return KeyFileProtection(ProtectionKeyDirectory(), ::geteuid()).Unprotect(blob, plain);
  }
  void Prepare() override { KeyFileProtection(ProtectionKeyDirectory(), ::geteuid()).Prepare(); }
};

}  // namespace

DataProtection& PlatformProtection() {
  // Never destroyed: threads that outlive main (or a library unload) may still call it.
  static PlatformKeyFileProtection* instance = new PlatformKeyFileProtection;
  return *instance;
}

}  // namespace os
