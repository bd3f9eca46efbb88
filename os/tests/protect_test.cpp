// Data protection: blobs round-trip for their own account only, every damage is refused,
// and the key file is created once, privately, and refused when others can reach it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/protect.h"
#include "os/random.h"
#include "os/tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using os_test::ScopedEnv;

// A temporary directory for one test.
struct TempDir : os_test::TempDir {
  TempDir() : os_test::TempDir("protect") {}
};
using ::testing::HasSubstr;


std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

std::vector<BYTE> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class KeyFileProtectionTest : public ::testing::Test {
 protected:
  std::vector<BYTE> MustProtect(os::DataProtection& p, const std::vector<BYTE>& plain) {
    std::vector<BYTE> blob;
    const os::ProtectStatus st = p.Protect(plain, blob);
    EXPECT_TRUE(st.ok()) << st.detail;
    return blob;
  }

  TempDir tmp_;
  const fs::path keyDir_ = tmp_.path() / "protect";
  const uint32_t me_ = static_cast<uint32_t>(::geteuid());
  os::KeyFileProtection prot_{keyDir_.string(), me_};
};

TEST_F(KeyFileProtectionTest, RoundTripsPlaintextsOfEverySize) {
  std::vector<BYTE> big(4096);
  ASSERT_TRUE(os::RandomBytes(big.data(), big.size()));
  const std::vector<std::vector<BYTE>> cases = {
      {}, {0x00}, Bytes("12345678"), std::vector<BYTE>(260, 0xA5), big};
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    const std::vector<BYTE> blob = MustProtect(prot_, plain);
    EXPECT_EQ(blob.size(), plain.size() + 35);  // header 7, nonce 12, tag 16
    os::SecretBytes back;
    const os::ProtectStatus st = prot_.Unprotect(blob, back);
    ASSERT_TRUE(st.ok()) << st.detail;
    EXPECT_EQ(std::vector<BYTE>(back.begin(), back.end()), plain);
  }
}

TEST_F(KeyFileProtectionTest, BlobCarriesVersionAndAccountAndAFreshNonce) {
  const std::vector<BYTE> a = MustProtect(prot_, Bytes("1234"));
  const std::vector<BYTE> b = MustProtect(prot_, Bytes("1234"));
  ASSERT_GE(a.size(), 7u);
  EXPECT_EQ(a[0], 'V');
  EXPECT_EQ(a[1], 'P');
  EXPECT_EQ(a[2], 1);
  EXPECT_EQ((uint32_t{a[3]} << 24) | (uint32_t{a[4]} << 16) | (uint32_t{a[5]} << 8) | a[6], me_);
  // Same plaintext, same key: nonce and ciphertext differ.
  EXPECT_NE(std::vector<BYTE>(a.begin() + 7, a.end()), std::vector<BYTE>(b.begin() + 7, b.end()));
}

TEST_F(KeyFileProtectionTest, FirstUseCreatesPrivateKeyFileEvenUnderPermissiveUmask) {
  const mode_t old = ::umask(0);
  MustProtect(prot_, Bytes("1"));
  ::umask(old);
  const fs::path key = keyDir_ / (std::to_string(me_) + ".key");
  EXPECT_EQ(prot_.KeyFilePath(), key.string());
  EXPECT_EQ(ModeOf(keyDir_), 0700u);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(keyDir_), fs::directory_iterator()), 1);
}

TEST_F(KeyFileProtectionTest, EveryOneBitChangeIsRefused) {
  const std::vector<BYTE> blob = MustProtect(prot_, Bytes("87654321"));
  for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
    std::vector<BYTE> bad = blob;
    bad[bit / 8] ^= static_cast<BYTE>(1u << (bit % 8));
    os::SecretBytes plain{1, 2, 3};
    const os::ProtectStatus st = prot_.Unprotect(bad, plain);
    ASSERT_EQ(st.code, static_cast<DWORD>(ERROR_INVALID_DATA)) << "bit " << bit;
    EXPECT_FALSE(st.detail.empty());
    EXPECT_TRUE(plain.empty());
  }
}

TEST_F(KeyFileProtectionTest, TruncatedOrExtendedBlobIsRefused) {
  const std::vector<BYTE> blob = MustProtect(prot_, Bytes("2468"));
  for (size_t n = 0; n < blob.size(); ++n) {
    os::SecretBytes plain;
    const os::ProtectStatus st =
        prot_.Unprotect(std::span<const BYTE>(blob.data(), n), plain);
    EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_INVALID_DATA)) << "length " << n;
  }
  std::vector<BYTE> longer = blob;
  longer.push_back(0);
  os::SecretBytes plain;
  EXPECT_EQ(prot_.Unprotect(longer, plain).code, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_THAT(prot_.Unprotect(std::span<const BYTE>(blob.data(), 20), plain).detail,
              HasSubstr("truncated"));
}

TEST_F(KeyFileProtectionTest, AnotherAccountsBlobIsRefused) {
  os::KeyFileProtection other(keyDir_.string(), me_ + 1);
  const std::vector<BYTE> mine = MustProtect(prot_, Bytes("1111"));
  const std::vector<BYTE> theirs = MustProtect(other, Bytes("2222"));
  EXPECT_NE(other.KeyFilePath(), prot_.KeyFilePath());

  os::SecretBytes plain;
  os::ProtectStatus st = other.Unprotect(mine, plain);
  EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_THAT(st.detail, HasSubstr("belongs to account " + std::to_string(me_)));
  st = prot_.Unprotect(theirs, plain);
  EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_TRUE(plain.empty());
}

TEST_F(KeyFileProtectionTest, AccountIsBoundEvenWhenTheKeyIsShared) {
  // The other account holds a copy of this account's key and rewrites the blob's account
  // field to its own: the tag covers the field, so the blob still does not open.
  os::KeyFileProtection other(keyDir_.string(), me_ + 1);
  std::vector<BYTE> blob = MustProtect(prot_, Bytes("1357"));
  fs::copy_file(prot_.KeyFilePath(), other.KeyFilePath());
  ::chmod(other.KeyFilePath().c_str(), 0600);
  const uint32_t acct = me_ + 1;
  blob[3] = static_cast<BYTE>(acct >> 24);
  blob[4] = static_cast<BYTE>(acct >> 16);
  blob[5] = static_cast<BYTE>(acct >> 8);
  blob[6] = static_cast<BYTE>(acct);
  os::SecretBytes plain;
  const os::ProtectStatus st = other.Unprotect(blob, plain);
  EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_THAT(st.detail, HasSubstr("authentication"));
}

TEST_F(KeyFileProtectionTest, BlobUnderAnotherKeyFileIsRefused) {
  TempDir elsewhere;
  os::KeyFileProtection otherMachine((elsewhere.path() / "protect").string(), me_);
  const std::vector<BYTE> blob = MustProtect(prot_, Bytes("9999"));
  MustProtect(otherMachine, Bytes("x"));  // gives it a key of its own
  os::SecretBytes plain;
  EXPECT_EQ(otherMachine.Unprotect(blob, plain).code, static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(KeyFileProtectionTest, UnprotectWithoutKeyFileFailsAndCreatesNone) {
  TempDir fresh;
  os::KeyFileProtection p((fresh.path() / "protect").string(), me_);
  const std::vector<BYTE> blob = MustProtect(prot_, Bytes("5555"));
  os::SecretBytes plain;
  const os::ProtectStatus st = p.Unprotect(blob, plain);
  EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_THAT(st.detail, HasSubstr("no key file"));
  EXPECT_FALSE(fs::exists(p.KeyFilePath()));
}

TEST_F(KeyFileProtectionTest, KeyFileReachableByOthersIsRefused) {
  const std::vector<BYTE> blob = MustProtect(prot_, Bytes("2580"));
  const std::vector<BYTE> key = ReadFile(prot_.KeyFilePath());
  for (const mode_t mode : {0640u, 0604u, 0620u, 0602u, 0610u, 0601u, 0666u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(prot_.KeyFilePath().c_str(), mode), 0);
    std::vector<BYTE> out;
    os::ProtectStatus st = prot_.Protect(Bytes("1"), out);
    EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_THAT(st.detail, HasSubstr("accessible by other accounts"));
    EXPECT_TRUE(out.empty());
    os::SecretBytes plain;
    st = prot_.Unprotect(blob, plain);
    EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(plain.empty());
  }
  // Refused, never replaced: with the mode fixed the old blob opens again.
  EXPECT_EQ(ReadFile(prot_.KeyFilePath()), key);
  ASSERT_EQ(::chmod(prot_.KeyFilePath().c_str(), 0400), 0);
  os::SecretBytes plain;
  EXPECT_TRUE(prot_.Unprotect(blob, plain).ok());
}

TEST_F(KeyFileProtectionTest, SymlinkedSpecialWrongSizedOrForeignKeyFileIsRefused) {
  const std::vector<BYTE> blob = MustProtect(prot_, Bytes("1"));
  const fs::path key = prot_.KeyFilePath();
  std::vector<BYTE> out;

  // A symbolic link in place of the key file.
  fs::rename(key, keyDir_ / "real.key");
  fs::create_symlink(keyDir_ / "real.key", key);
  os::ProtectStatus st = prot_.Protect(Bytes("1"), out);
  EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_THAT(st.detail, HasSubstr("symbolic link"));
  fs::remove(key);
  fs::rename(keyDir_ / "real.key", key);

  // A FIFO in place of the key file: refused at once, not waited on for a writer that
  // never comes. (The old code opened it blocking and hung here.)
  fs::rename(key, keyDir_ / "real.key");
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  st = prot_.Protect(Bytes("1"), out);
  EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_THAT(st.detail, HasSubstr("not a regular file"));
  os::SecretBytes fifoPlain;
  EXPECT_EQ(prot_.Unprotect(blob, fifoPlain).code,
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_fifo(key)) << "left as it is";
  fs::remove(key);
  fs::rename(keyDir_ / "real.key", key);

  // A key file of the wrong size is refused and left as it is.
  fs::resize_file(key, 31);
  st = prot_.Protect(Bytes("1"), out);
  EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_THAT(st.detail, HasSubstr("31 bytes"));
  EXPECT_EQ(fs::file_size(key), 31u);
  fs::resize_file(key, 32);

  // Owned by another uid (needs the right to give a file away).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(key.c_str(), 12345, static_cast<gid_t>(-1)), 0);
    st = prot_.Protect(Bytes("1"), out);
    EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_THAT(st.detail, HasSubstr("belongs to uid 12345"));
  }
}

TEST_F(KeyFileProtectionTest, KeyDirectoryWritableByOthersIsRefused) {
  const std::vector<BYTE> blob = MustProtect(prot_, Bytes("1"));
  for (const mode_t mode : {0777u, 0720u, 0702u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(keyDir_.c_str(), mode), 0);
    std::vector<BYTE> out;
    os::ProtectStatus st = prot_.Protect(Bytes("1"), out);
    EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_THAT(st.detail, HasSubstr("writable by other accounts"));
    os::SecretBytes plain;
    st = prot_.Unprotect(blob, plain);
    EXPECT_EQ(st.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(KeyFileProtectionTest, RacingFirstUsesEndWithOneKey) {
  constexpr int kRacers = 8;
  std::vector<std::vector<BYTE>> blobs(kRacers);
  std::vector<os::ProtectStatus> results(kRacers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      os::KeyFileProtection p(keyDir_.string(), me_);  // an instance per racer
      ready.fetch_add(1);
      while (ready.load() < kRacers) std::this_thread::yield();
      results[i] = p.Protect(Bytes("race"), blobs[i]);
    });
  }
  for (auto& t : threads) t.join();
  os::KeyFileProtection reader(keyDir_.string(), me_);
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].detail;
    os::SecretBytes plain;
    const os::ProtectStatus st = reader.Unprotect(blobs[i], plain);
    EXPECT_TRUE(st.ok()) << "racer " << i << ": " << st.detail;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(keyDir_), fs::directory_iterator()), 1);
}


TEST(PlatformProtectionTest, KeyDirectoryFollowsTheEnvironment) {
  TempDir tmp;
  {
    ScopedEnv root("VORNIK_SYSTEM_ROOT", tmp.path().c_str());
    ScopedEnv dir("VORNIK_PROTECT_KEY_DIR", nullptr);
    EXPECT_EQ(os::ProtectionKeyDirectory(), (tmp.path() / "protect").string());

    std::vector<BYTE> blob;
    ASSERT_TRUE(os::PlatformProtection().Protect(Bytes("4321"), blob).ok());
    EXPECT_TRUE(fs::exists(tmp.path() / "protect" / (std::to_string(::geteuid()) + ".key")));
    os::SecretBytes plain;
    ASSERT_TRUE(os::Protection().Unprotect(blob, plain).ok());
    EXPECT_EQ(std::vector<BYTE>(plain.begin(), plain.end()), Bytes("4321"));
  }
  {
    ScopedEnv root("VORNIK_SYSTEM_ROOT", nullptr);
    ScopedEnv dir("VORNIK_PROTECT_KEY_DIR", (tmp.path() / "keys").c_str());
    EXPECT_EQ(os::ProtectionKeyDirectory(), (tmp.path() / "keys").string());
  }
  {
    ScopedEnv root("VORNIK_SYSTEM_ROOT", nullptr);
    ScopedEnv dir("VORNIK_PROTECT_KEY_DIR", nullptr);
    EXPECT_EQ(os::ProtectionKeyDirectory(), "/var/lib/vornik/protect");
  }
}

// The start-up done ahead of the first logon creates no directory and no key (a provider
// is created long before anybody logs on, and maybe by an account that never will), and
// the protection works as before after it.
TEST(PlatformProtectionTest, PrepareTouchesNoFileAndLeavesProtectionWorking) {
  TempDir tmp;
  ScopedEnv root("VORNIK_SYSTEM_ROOT", nullptr);
  ScopedEnv dir("VORNIK_PROTECT_KEY_DIR", (tmp.path() / "keys").c_str());
  os::PlatformProtection().Prepare();
  os::PlatformProtection().Prepare();
  EXPECT_FALSE(fs::exists(tmp.path() / "keys"));
  std::vector<BYTE> blob;
  ASSERT_TRUE(os::PlatformProtection().Protect(Bytes("2468"), blob).ok());
  os::SecretBytes plain;
  ASSERT_TRUE(os::PlatformProtection().Unprotect(blob, plain).ok());
  EXPECT_EQ(std::vector<BYTE>(plain.begin(), plain.end()), Bytes("2468"));
}

class RefusingProtection : public os::DataProtection {
 public:
  os::ProtectStatus Protect(std::span<const BYTE>, std::vector<BYTE>&) override {
    return {ERROR_ACCESS_DENIED, "refused"};
  }
  os::ProtectStatus Unprotect(std::span<const BYTE>, os::SecretBytes&) override {
    return {ERROR_INVALID_DATA, "refused"};
  }
};

TEST(PlatformProtectionTest, TestsCanSwapTheProcessWideImplementation) {
  RefusingProtection fake;
  EXPECT_EQ(os::SetProtection(&fake), nullptr);
  std::vector<BYTE> blob;
  EXPECT_EQ(os::Protection().Protect(Bytes("1"), blob).code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(os::SetProtection(nullptr), &fake);
  EXPECT_EQ(&os::Protection(), &os::PlatformProtection());
}

// The in-object buffer of a secret string holds no character of the secret once the
// string is gone: a short text, a short text that later grew onto the heap, a text moved
// away, a text shortened by assignment. (Heap blocks are the allocator's and are checked by
// the freed-memory tests.)
template <class C>
void ExpectNoTraceInObject(const char* what, const std::basic_string<C>& secret,
                           void (*use)(os::WipedString<C>&, const std::basic_string<C>&)) {
  SCOPED_TRACE(what);
  alignas(os::WipedString<C>) unsigned char storage[sizeof(os::WipedString<C>)];
  auto* s = new (storage) os::WipedString<C>();
  use(*s, secret);
  s->~WipedString<C>();
  const std::basic_string_view<C> bytes(reinterpret_cast<const C*>(storage),
                                         sizeof(storage) / sizeof(C));
  for (size_t i = 0; i + 3 <= secret.size(); ++i) {
    EXPECT_EQ(bytes.find(secret.substr(i, 3)), std::basic_string_view<C>::npos) << "from " << i;
  }
}

template <class C>
void ExpectNoTraceInObjectForEachUse(const std::basic_string<C>& shortSecret) {
  using S = os::WipedString<C>;
  using T = std::basic_string<C>;
  ExpectNoTraceInObject<C>("short", shortSecret, [](S& s, const T& t) { s.assign(t); });
  ExpectNoTraceInObject<C>("grown", shortSecret, [](S& s, const T& t) {
    s.assign(t);
    s.append(200, t[0]);
  });
  ExpectNoTraceInObject<C>("moved away", shortSecret, [](S& s, const T& t) {
    s.assign(t);
    S other(std::move(s));
  });
  ExpectNoTraceInObject<C>("shortened", shortSecret, [](S& s, const T& t) {
    s.assign(t);
    s = S(1, t[0]);
  });
}

TEST(WipedStringTest, LeavesNoTraceInTheObjectItself) {
  ExpectNoTraceInObjectForEachUse<char>("pw1");
  ExpectNoTraceInObjectForEachUse<char>("p4ssw0rd#15char");
  ExpectNoTraceInObjectForEachUse<wchar_t>(L"pw1");
}

TEST(WipedStringTest, BehavesAsAStringAndTakesPlainOnes) {
  using S = os::WipedString<wchar_t>;
  S a(L"secret");
  S b = a;
  b += L"!";
  EXPECT_EQ(a, S(L"secret"));
  EXPECT_EQ(b.size(), 7u);
  S c = b.substr(0, 3);  // a plain-allocator result of the base type converts
  EXPECT_EQ(c, S(L"sec"));
  a.Wipe();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.c_str()[0], L'\0');
}

}  // namespace
