// The hive-file registry: values, keys, access rights, handles, application hives, the
// system root, several processes at once, crashes in the middle of a write, damaged hive
// files and the message texts.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/registry.h"
#include "os/tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using os_test::ScopedEnv;
using Bytes = std::vector<BYTE>;

std::string MakeTempDir() { return os_test::MakeTempDir("registry").string(); }

Bytes WideBytes(const std::wstring& s) {
  const auto* p = reinterpret_cast<const BYTE*>(s.c_str());
  return Bytes(p, p + (s.size() + 1) * sizeof(wchar_t));
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes from a fixed-seed generator, so that a failure repeats.
Bytes Garbage(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<BYTE>(seed >> 24);
  }
  return b;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    reg_ = Make();
  }

  void TearDown() override {
    reg_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<os::RegistryApi> Make(
      std::chrono::milliseconds lockTimeout = std::chrono::milliseconds(10000)) const {
    return os::MakeHiveRegistry(os::HiveRegistryOptions{root_, lockTimeout});
  }

  std::string HivePath() const { return os::MachineHivePath(root_); }

  HKEY Create(const wchar_t* path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(ERROR_SUCCESS,
              reg_->RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    sam, nullptr, &h, &disposition));
    return h;
  }

  LSTATUS Set(HKEY h, const wchar_t* name, DWORD type, const Bytes& data) {
    return reg_->RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  }

  // Reads a whole value: the size first, then the bytes.
  LSTATUS Get(os::RegistryApi& reg, HKEY h, const wchar_t* name, DWORD* type, Bytes* data) {
    DWORD size = 0;
    LSTATUS st = reg.RegQueryValueExW(h, name, nullptr, type, nullptr, &size);
    if (st != ERROR_SUCCESS) return st;
    data->assign(size, 0);
    st = reg.RegQueryValueExW(h, name, nullptr, type, data->data(), &size);
    data->resize(size);
    return st;
  }
  LSTATUS Get(HKEY h, const wchar_t* name, DWORD* type, Bytes* data) {
    return Get(*reg_, h, name, type, data);
  }

  std::string root_;
  std::unique_ptr<os::RegistryApi> reg_;
};

// --- values --------------------------------------------------------------------------

struct StoredValue {
  const wchar_t* name;
  DWORD type;
  Bytes data;
};

TEST_F(RegistryTest, ValuesKeepTypeAndExactBytesAcrossReopen) {
  const std::vector<StoredValue> values = {
      {L"Binary", REG_BINARY, {0x00, 0xFF, 0x10, 0x00, 0x7F, 0x80}},
      {L"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {L"Text", REG_SZ, WideBytes(L"Gr\u00FC\u00DFe \u20AC \u4E2D\U0001F511")},
      {L"Unterminated", REG_SZ, {'a', 0, 0, 0}},
      {L"Empty", REG_BINARY, {}},
      {L"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {L"Unusual type", 0x12345678u, {0xAB}},
      {L"", REG_SZ, WideBytes(L"default value")},
      {L"Large", REG_BINARY, Garbage(70000, 7)},
      {L"\u041A\u043B\u044E\u0447 \u00E9", REG_BINARY, {0x42}},
  };
  HKEY h = Create(L"SOFTWARE\\Quorvane\\Logon");
  for (const auto& v : values) ASSERT_EQ(ERROR_SUCCESS, Set(h, v.name, v.type, v.data));
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegCloseKey(h));

  // A second registry object has no cache in common with the first: the bytes come from
  // the file.
  auto other = Make();
  HKEY r = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, other->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                                KEY_READ, &r));
  for (const auto& v : values) {
    SCOPED_TRACE(testing::Message() << "value " << v.name);
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(*other, r, v.name, &type, &data));
    EXPECT_EQ(v.type, type);
    EXPECT_EQ(v.data, data);
  }
  EXPECT_EQ(ERROR_SUCCESS, other->RegCloseKey(r));
}

TEST_F(RegistryTest, OverwriteReplacesTypeAndBytes) {
  HKEY h = Create(L"K");
  ASSERT_EQ(ERROR_SUCCESS, Set(h, L"V", REG_SZ, WideBytes(L"a much longer first value")));
  ASSERT_EQ(ERROR_SUCCESS, Set(h, L"v", REG_DWORD, {1, 0, 0, 0}));
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(ERROR_SUCCESS, Get(h, L"V", &type, &data));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ((Bytes{1, 0, 0, 0}), data);
  reg_->RegCloseKey(h);
}

struct BufferCase {
  const char* what;
  bool withBuffer;
  DWORD bufferSize;
  LSTATUS expected;
};

TEST_F(RegistryTest, QueryReportsSizeAndRefusesSmallBuffers) {
  const Bytes stored = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  HKEY h = Create(L"K");
  ASSERT_EQ(ERROR_SUCCESS, Set(h, L"V", REG_BINARY, stored));

  const BufferCase cases[] = {
      {"size query (null buffer)", false, 0, ERROR_SUCCESS},
      {"exact size", true, 10, ERROR_SUCCESS},
      {"larger buffer", true, 64, ERROR_SUCCESS},
      {"one byte short", true, 9, ERROR_MORE_DATA},
      {"buffer of 1 (a \"Debug\" read of a longer value)", true, 1, ERROR_MORE_DATA},
      {"zero-size buffer", true, 0, ERROR_MORE_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes buffer(64, 0xAA);
    DWORD size = c.bufferSize;
    DWORD type = 0;
    EXPECT_EQ(c.expected, reg_->RegQueryValueExW(h, L"V", nullptr, &type,
                                                 c.withBuffer ? buffer.data() : nullptr, &size));
    EXPECT_EQ(10u, size) << "the value's size is reported in every case";
    EXPECT_EQ(REG_BINARY, type);
    if (c.withBuffer && c.expected == ERROR_SUCCESS) {
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), buffer.begin()));
      EXPECT_EQ(0xAA, buffer[10]) << "nothing written past the value";
    } else {
      EXPECT_EQ(Bytes(64, 0xAA), buffer) << "the buffer is left as it was";
    }
  }

  // Existence check: neither buffer nor size.
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegQueryValueExW(h, L"V", nullptr, nullptr, nullptr, nullptr));
  reg_->RegCloseKey(h);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreFileNotFound) {
  HKEY h = nullptr;
  // A machine with nothing configured yet: the hive is created, the key is not.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &h));
  EXPECT_EQ(nullptr, h);
  EXPECT_TRUE(fs::exists(HivePath()));

  HKEY k = Create(L"SOFTWARE\\Quorvane");
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg_->RegOpenKeyExW(k, L"Logon", 0, KEY_READ, &h));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nobody\\Logon", 0, KEY_READ, &h));

  DWORD size = 10;
  BYTE buffer[10] = {};
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg_->RegQueryValueExW(k, L"Debug", nullptr, nullptr, buffer, &size));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg_->RegQueryValueExW(k, L"Debug", nullptr, nullptr, nullptr, &size));
  // A value of another key does not leak into this one.
  HKEY sub = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegCreateKeyExW(k, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &sub, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, Set(sub, L"Debug", REG_BINARY, {1}));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg_->RegQueryValueExW(k, L"Debug", nullptr, nullptr, nullptr, &size));
  reg_->RegCloseKey(sub);
  reg_->RegCloseKey(k);
}

// --- names ---------------------------------------------------------------------------

struct NameCase {
  const wchar_t* written;
  const wchar_t* lookedUp;
  bool same;
};

TEST_F(RegistryTest, KeyAndValueNamesCompareWithoutCase) {
  const NameCase cases[] = {
      {L"SOFTWARE\\Quorvane\\Logon", L"software\\QUORVANE\\logon", true},
      {L"Removal Policy", L"REMOVAL POLICY", true},
      {L"gr\u00FCn", L"GR\u00DCN", true},                                // Latin-1
      {L"\u0141\u00F3d\u017A", L"\u0142\u00D3D\u0179", true},            // Latin Extended-A
      {L"\u043A\u043B\u044E\u0447", L"\u041A\u041B\u042E\u0427", true},  // Cyrillic
      {L"\u03C3\u03BF\u03C6\u03CC\u03C2", L"\u03A3\u039F\u03A6\u03CC\u03A3", true},  // Greek
      {L"a/b", L"A/B", true},  // a slash is part of a name
      {L"\u00DF", L"SS", false},
      {L"ab", L"ab ", false},
      {L"a", L"b", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    const std::wstring base = L"Names" + std::to_wstring(n++);
    HKEY h = Create((base + L"\\" + c.written).c_str());
    ASSERT_EQ(ERROR_SUCCESS, Set(h, c.written, REG_BINARY, {0x5A}));

    HKEY found = nullptr;
    const LSTATUS st = reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, (base + L"\\" + c.lookedUp).c_str(),
                                           0, KEY_READ, &found);
    EXPECT_EQ(c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, st);
    DWORD type = 0;
    Bytes data;
    EXPECT_EQ(c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, Get(h, c.lookedUp, &type, &data));
    if (found != nullptr) reg_->RegCloseKey(found);
    reg_->RegCloseKey(h);
  }
}

struct PathCase {
  const wchar_t* path;
  LSTATUS expected;
};

TEST_F(RegistryTest, KeyPathSyntax) {
  const std::wstring longest(255, L'x');
  const std::wstring tooLong(256, L'x');
  const std::wstring lonelySurrogate(1, static_cast<wchar_t>(0xD800));
  const PathCase cases[] = {
      {L"A\\B\\C", ERROR_SUCCESS},
      {L"A\\B\\", ERROR_SUCCESS},  // one trailing backslash is allowed
      {L"\\A", ERROR_BAD_PATHNAME},
      {L"A\\\\B", ERROR_BAD_PATHNAME},
      {longest.c_str(), ERROR_SUCCESS},
      {tooLong.c_str(), ERROR_INVALID_PARAMETER},
      {lonelySurrogate.c_str(), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "path length " << std::wcslen(c.path));
    HKEY h = nullptr;
    EXPECT_EQ(c.expected, reg_->RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, nullptr, 0,
                                                KEY_ALL_ACCESS, nullptr, &h, nullptr));
    EXPECT_EQ(c.expected == ERROR_SUCCESS, h != nullptr);
    if (h != nullptr) reg_->RegCloseKey(h);
  }
  HKEY h = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"a\\b", 0, KEY_READ, &h));
  reg_->RegCloseKey(h);
}

// --- keys ----------------------------------------------------------------------------

TEST_F(RegistryTest, CreateTellsNewFromExistingAndMakesIntermediateKeys) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(
      ERROR_SUCCESS,
      reg_->RegCreateKeyExW(
          HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Removal Policy", 0,
          nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  ASSERT_EQ(ERROR_SUCCESS, Set(h, L"1", REG_BINARY, {0x52, 0, 0, 0, 0, 0, 5, 0}));
  reg_->RegCloseKey(h);

  ASSERT_EQ(
      ERROR_SUCCESS,
      reg_->RegCreateKeyExW(
          HKEY_LOCAL_MACHINE, L"software\\microsoft\\WINDOWS NT\\currentversion\\removal policy", 0,
          nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_SUCCESS, Get(h, L"1", &type, &data)) << "the same key, with its value";
  reg_->RegCloseKey(h);

  HKEY mid = nullptr;
  EXPECT_EQ(ERROR_SUCCESS,
            reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT", 0, KEY_READ,
                                &mid));
  // A new key below a read-only handle needs KEY_CREATE_SUB_KEY; an existing one does not.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            reg_->RegCreateKeyExW(mid, L"New", 0, nullptr, 0, KEY_READ, nullptr, &h, &disposition));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegCreateKeyExW(mid, L"CurrentVersion", 0, nullptr, 0, KEY_READ,
                                                 nullptr, &h, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  reg_->RegCloseKey(h);
  reg_->RegCloseKey(mid);
}

TEST_F(RegistryTest, OpenWithEmptySubKeyGivesTheKeyAgain) {
  HKEY k = Create(L"K");
  ASSERT_EQ(ERROR_SUCCESS, Set(k, L"V", REG_BINARY, {7}));
  HKEY again = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(k, nullptr, 0, KEY_READ, &again));
  EXPECT_NE(k, again);
  reg_->RegCloseKey(k);
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_SUCCESS, Get(again, L"V", &type, &data)) << "independent of the first handle";
  reg_->RegCloseKey(again);

  HKEY self = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"", 0, KEY_READ, &self));
  EXPECT_EQ(HKEY_LOCAL_MACHINE, self);
}

// --- access rights -------------------------------------------------------------------

TEST_F(RegistryTest, HandleAccessRightsAreEnforced) {
  HKEY w = Create(L"SOFTWARE\\Quorvane\\Logon");
  ASSERT_EQ(ERROR_SUCCESS, Set(w, L"Debug", REG_BINARY, {1}));
  reg_->RegCloseKey(w);

  HKEY r = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &r));
  EXPECT_EQ(ERROR_ACCESS_DENIED, Set(r, L"Debug", REG_BINARY, {0}));
  EXPECT_EQ(ERROR_ACCESS_DENIED, Set(r, L"Other", REG_BINARY, {0}));
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(ERROR_SUCCESS, Get(r, L"Debug", &type, &data));
  EXPECT_EQ(Bytes{1}, data) << "the refused write changed nothing";
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(r, L"Other", &type, &data));
  reg_->RegCloseKey(r);

  // KEY_WRITE holds no KEY_QUERY_VALUE.
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                               KEY_WRITE, &w));
  EXPECT_EQ(ERROR_SUCCESS, Set(w, L"Debug", REG_BINARY, {0}));
  EXPECT_EQ(ERROR_ACCESS_DENIED, Get(w, L"Debug", &type, &data));
  reg_->RegCloseKey(w);
}

// --- handles -------------------------------------------------------------------------

TEST_F(RegistryTest, BadHandlesAreRefused) {
  HKEY closed = Create(L"K");
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegCloseKey(closed));
  auto other = Make();
  HKEY foreign = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, other->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"K", 0, nullptr, 0,
                                                  KEY_ALL_ACCESS, nullptr, &foreign, nullptr));

  struct HandleCase {
    const char* what;
    HKEY handle;
    LSTATUS expected;
  };
  const HandleCase cases[] = {
      {"closed", closed, ERROR_INVALID_HANDLE},
      {"null", nullptr, ERROR_INVALID_HANDLE},
      {"made up", reinterpret_cast<HKEY>(0x1234), ERROR_INVALID_HANDLE},
      {"predefined value without sign extension", reinterpret_cast<HKEY>(0x80000002ull),
       ERROR_INVALID_HANDLE},
      {"another registry's", foreign, ERROR_INVALID_HANDLE},
      {"HKEY_CURRENT_USER (not served)", HKEY_CURRENT_USER, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY h = reinterpret_cast<HKEY>(0x1);
    DWORD size = 4;
    BYTE buffer[4] = {};
    EXPECT_EQ(c.expected, reg_->RegOpenKeyExW(c.handle, L"X", 0, KEY_READ, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(c.expected, reg_->RegCreateKeyExW(c.handle, L"X", 0, nullptr, 0, KEY_ALL_ACCESS,
                                                nullptr, &h, nullptr));
    EXPECT_EQ(c.expected, reg_->RegQueryValueExW(c.handle, L"V", nullptr, nullptr, buffer, &size));
    EXPECT_EQ(c.expected, reg_->RegSetValueExW(c.handle, L"V", 0, REG_BINARY, buffer, 4));
  }
  EXPECT_EQ(ERROR_INVALID_HANDLE, reg_->RegCloseKey(closed));
  EXPECT_EQ(ERROR_INVALID_HANDLE, reg_->RegCloseKey(reinterpret_cast<HKEY>(0x1234)));
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegCloseKey(HKEY_LOCAL_MACHINE)) << "a no-op, as on Windows";
  EXPECT_EQ(ERROR_SUCCESS, other->RegCloseKey(foreign));
}

TEST_F(RegistryTest, InvalidArgumentsAreRefused) {
  HKEY k = Create(L"K");
  BYTE buffer[4] = {};
  DWORD size = 4;
  DWORD reserved = 0;
  HKEY h = nullptr;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"K", 0, KEY_READ, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, reg_->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"K", 1, nullptr, 0,
                                                           KEY_READ, nullptr, &h, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            reg_->RegQueryValueExW(k, L"V", &reserved, nullptr, buffer, &size));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            reg_->RegQueryValueExW(k, L"V", nullptr, nullptr, buffer, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, reg_->RegSetValueExW(k, L"V", 1, REG_BINARY, buffer, 4));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, reg_->RegSetValueExW(k, L"V", 0, REG_BINARY, nullptr, 4));
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegSetValueExW(k, L"V", 0, REG_BINARY, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            reg_->RegSetValueExW(k, std::wstring(16384, L'v').c_str(), 0, REG_BINARY, buffer, 4));
  reg_->RegCloseKey(k);
}

TEST_F(RegistryTest, ThreadsShareOneRegistry) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        HKEY h = nullptr;
        if (reg_->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Shared\\Key", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &h, nullptr) != ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        const std::wstring name = L"T" + std::to_wstring(t) + L"-" + std::to_wstring(i);
        const BYTE b[2] = {static_cast<BYTE>(t), static_cast<BYTE>(i)};
        if (reg_->RegSetValueExW(h, name.c_str(), 0, REG_BINARY, b, 2) != ERROR_SUCCESS) {
          ++failures;
        }
        BYTE back[2] = {};
        DWORD size = 2;
        if (reg_->RegQueryValueExW(h, name.c_str(), nullptr, nullptr, back, &size) !=
                ERROR_SUCCESS ||
            back[0] != b[0] || back[1] != b[1]) {
          ++failures;
        }
        if (reg_->RegCloseKey(h) != ERROR_SUCCESS) ++failures;
        // A handle closed by this thread is refused, never reused for another key.
        if (reg_->RegCloseKey(h) != ERROR_INVALID_HANDLE) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());

  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Shared\\Key", 0, KEY_READ, &h));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::wstring name = L"T" + std::to_wstring(t) + L"-" + std::to_wstring(i);
      DWORD type = 0;
      Bytes data;
      ASSERT_EQ(ERROR_SUCCESS, Get(h, name.c_str(), &type, &data));
      EXPECT_EQ((Bytes{static_cast<BYTE>(t), static_cast<BYTE>(i)}), data);
    }
  }
  reg_->RegCloseKey(h);
}

// --- connection and application hives -------------------------------------------------

TEST_F(RegistryTest, ConnectToLocalMachine) {
  HKEY w = Create(L"SOFTWARE\\Quorvane\\Logon");
  ASSERT_EQ(ERROR_SUCCESS, Set(w, L"OfferReset", REG_BINARY, {1}));
  reg_->RegCloseKey(w);

  HKEY remote = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegConnectRegistryW(nullptr, HKEY_LOCAL_MACHINE, &remote));
  ASSERT_NE(nullptr, remote);
  EXPECT_NE(HKEY_LOCAL_MACHINE, remote);
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            reg_->RegOpenKeyExW(remote, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &k));
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_SUCCESS, Get(k, L"OfferReset", &type, &data));
  EXPECT_EQ(Bytes{1}, data);
  reg_->RegCloseKey(k);
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegCloseKey(remote));
  EXPECT_EQ(ERROR_INVALID_HANDLE, reg_->RegCloseKey(remote));

  EXPECT_EQ(ERROR_NOT_SUPPORTED,
            reg_->RegConnectRegistryW(L"\\\\elsewhere", HKEY_LOCAL_MACHINE, &remote));
  EXPECT_EQ(nullptr, remote);
  EXPECT_EQ(ERROR_INVALID_HANDLE, reg_->RegConnectRegistryW(nullptr, w, &remote));
}

// Restores the current directory on every way out of a test.
class CurrentDirectory {
 public:
  CurrentDirectory() : saved_(fs::current_path()) {}
  ~CurrentDirectory() { fs::current_path(saved_); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  fs::path saved_;
};

TEST_F(RegistryTest, AppHiveFromRelativePathResolvesAgainstCurrentDirectory) {
  CurrentDirectory restore;
  const std::string work = root_ + "/work";
  fs::create_directories(work);
  fs::current_path(work);

  HKEY hive = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            reg_->RegLoadAppKeyW(L"Debug", &hive, KEY_ALL_ACCESS, REG_PROCESS_APPKEY, 0));
  EXPECT_TRUE(fs::is_regular_file(work + "/Debug")) << "a missing hive file is created";
  DWORD size = 1;
  BYTE b = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg_->RegQueryValueExW(hive, L"Debug", nullptr, nullptr, &b, &size));
  ASSERT_EQ(ERROR_SUCCESS, Set(hive, L"Debug", REG_BINARY, {1}));
  HKEY sub = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegCreateKeyExW(hive, L"Below", 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &sub, nullptr));
  reg_->RegCloseKey(sub);
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegCloseKey(hive));

  // The same file from elsewhere, by its absolute path, read-only.
  fs::current_path(root_);
  auto other = Make();
  const std::wstring absolute = fs::path(work + "/Debug").wstring();
  ASSERT_EQ(ERROR_SUCCESS,
            other->RegLoadAppKeyW(absolute.c_str(), &hive, KEY_READ, REG_PROCESS_APPKEY, 0));
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_SUCCESS, Get(*other, hive, L"DEBUG", &type, &data));
  EXPECT_EQ(Bytes{1}, data);
  EXPECT_EQ(ERROR_ACCESS_DENIED, other->RegSetValueExW(hive, L"Debug", 0, REG_BINARY, &b, 1));
  EXPECT_EQ(ERROR_SUCCESS, other->RegOpenKeyExW(hive, L"below", 0, KEY_READ, &sub));
  other->RegCloseKey(sub);
  other->RegCloseKey(hive);

  // The app hive is its own file: HKEY_LOCAL_MACHINE does not see its values.
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Below", 0, KEY_READ, &k));

  EXPECT_EQ(ERROR_PATH_NOT_FOUND,
            reg_->RegLoadAppKeyW(L"no-such-dir/x", &hive, KEY_ALL_ACCESS, REG_PROCESS_APPKEY, 0));
  EXPECT_EQ(nullptr, hive);
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            reg_->RegLoadAppKeyW(L"", &hive, KEY_ALL_ACCESS, REG_PROCESS_APPKEY, 0));
}

// --- system root ---------------------------------------------------------------------


TEST_F(RegistryTest, MachineHiveLivesUnderSystemRoot) {
  {
    ScopedEnv unset("VORNIK_SYSTEM_ROOT", nullptr);
    EXPECT_EQ("/var/lib/vornik", os::RegistrySystemRoot());
  }
  {
    ScopedEnv empty("VORNIK_SYSTEM_ROOT", "");
    EXPECT_EQ("/var/lib/vornik", os::RegistrySystemRoot());
  }
  EXPECT_EQ("/r/registry/HKLM.hive", os::MachineHivePath("/r"));

  const std::string systemRoot = root_ + "/system root";
  ScopedEnv env("VORNIK_SYSTEM_ROOT", systemRoot.c_str());
  auto fromEnv = os::MakeHiveRegistry(os::HiveRegistryOptions{});
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            fromEnv->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, nullptr,
                                     0, KEY_WRITE, nullptr, &h, nullptr));
  const BYTE one = 1;
  ASSERT_EQ(ERROR_SUCCESS, fromEnv->RegSetValueExW(h, L"Debug", 0, REG_BINARY, &one, 1));
  fromEnv->RegCloseKey(h);
  EXPECT_TRUE(fs::is_regular_file(systemRoot + "/registry/HKLM.hive"));

  // The platform's registry follows the variable too.
  ASSERT_EQ(ERROR_SUCCESS, os::PlatformRegistry().RegOpenKeyExW(
                               HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &h));
  BYTE b = 0;
  DWORD size = 1;
  EXPECT_EQ(ERROR_SUCCESS,
            os::PlatformRegistry().RegQueryValueExW(h, L"Debug", nullptr, nullptr, &b, &size));
  EXPECT_EQ(1, b);
  os::PlatformRegistry().RegCloseKey(h);
}

TEST_F(RegistryTest, FoldersAndHiveItCreatesAreWritableByTheOwnerOnly) {
  // A root program started by someone else (su, sudo) has its caller's umask: under umask 0
  // the system root and its registry folder would be anyone's, to put a hive of their own
  // (and the log file's name) in.
  const std::string systemRoot = root_ + "/new root";
  const mode_t old = ::umask(0);
  auto reg = os::MakeHiveRegistry(os::HiveRegistryOptions{systemRoot, std::chrono::seconds(10)});
  HKEY h = nullptr;
  const LSTATUS status = reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon",
                                              0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
  ::umask(old);
  ASSERT_EQ(status, ERROR_SUCCESS);
  reg->RegCloseKey(h);
  for (const std::string& path : {systemRoot, systemRoot + "/registry", os::MachineHivePath(systemRoot)}) {
    const fs::perms perms = fs::status(path).permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << path;
  }
}

// --- several processes ---------------------------------------------------------------

// Runs body in a forked child and gives its exit status. The child uses only registries
// it makes itself.
template <class Body>
pid_t Spawn(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Bytes ProcessValue(char who, int i) {
  Bytes b(16 + static_cast<size_t>(i % 13) * 37);
  for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<BYTE>(who + i + j);
  return b;
}

TEST_F(RegistryTest, TwoProcessesWritingOneKeyLoseNothing) {
  constexpr int kWrites = 120;
  int go[2];
  ASSERT_EQ(0, pipe(go));
  auto writer = [&](char who) {
    return [&, who]() -> int {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) return 2;  // starts when the pipe closes
      auto reg = Make();
      for (int i = 0; i < kWrites; ++i) {
        // Both processes create the same key at the same moment on the first round.
        HKEY h = nullptr;
        LSTATUS st = reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &h, nullptr);
        if (st != ERROR_SUCCESS) {
          std::fprintf(stderr, "%c: create %d: %d\n", who, i, static_cast<int>(st));
          return 3;
        }
        const std::wstring name = std::wstring(1, static_cast<wchar_t>(who)) + std::to_wstring(i);
        const Bytes v = ProcessValue(who, i);
        st = reg->RegSetValueExW(h, name.c_str(), 0, REG_BINARY, v.data(),
                                 static_cast<DWORD>(v.size()));
        // And both overwrite one shared value every round.
        const Bytes last = ProcessValue(who, 1000 + i);
        if (st == ERROR_SUCCESS) {
          st = reg->RegSetValueExW(h, L"Last", 0, REG_BINARY, last.data(),
                                   static_cast<DWORD>(last.size()));
        }
        reg->RegCloseKey(h);
        if (st != ERROR_SUCCESS) {
          std::fprintf(stderr, "%c: set %d: %d\n", who, i, static_cast<int>(st));
          return 4;
        }
      }
      return 0;
    };
  };
  const pid_t a = Spawn(writer('A'));
  const pid_t b = Spawn(writer('B'));
  close(go[0]);
  close(go[1]);
  EXPECT_EQ(0, WaitExit(a));
  EXPECT_EQ(0, WaitExit(b));

  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, KEY_READ, &h));
  for (char who : {'A', 'B'}) {
    for (int i = 0; i < kWrites; ++i) {
      const std::wstring name = std::wstring(1, static_cast<wchar_t>(who)) + std::to_wstring(i);
      DWORD type = 0;
      Bytes data;
      ASSERT_EQ(ERROR_SUCCESS, Get(h, name.c_str(), &type, &data)) << who << i;
      EXPECT_EQ(ProcessValue(who, i), data) << who << i;
    }
  }
  DWORD type = 0;
  Bytes last;
  ASSERT_EQ(ERROR_SUCCESS, Get(h, L"Last", &type, &last));
  EXPECT_TRUE(last == ProcessValue('A', 1000 + kWrites - 1) ||
              last == ProcessValue('B', 1000 + kWrites - 1))
      << "the shared value is one writer's last, whole";
  reg_->RegCloseKey(h);
}

// The value a writer stores in round k: its size and every byte follow from k, which the
// first four bytes carry.
Bytes RoundValue(uint32_t k) {
  Bytes b(4 + 500 + (k % 9) * 1500);
  std::memcpy(b.data(), &k, 4);
  for (size_t j = 4; j < b.size(); ++j) b[j] = static_cast<BYTE>(k * 31 + j);
  return b;
}

TEST_F(RegistryTest, ProcessKilledDuringWritesLeavesWholeValue) {
  uint32_t lastSeen = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int progress[2];
    ASSERT_EQ(0, pipe(progress));
    const uint32_t start = lastSeen + 1;
    const pid_t pid = Spawn([&]() -> int {
      close(progress[0]);
      auto reg = Make();
      HKEY h = nullptr;
      if (reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Crash", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &h, nullptr) != ERROR_SUCCESS) {
        return 3;
      }
      for (uint32_t k = start;; ++k) {
        const Bytes v = RoundValue(k);
        if (reg->RegSetValueExW(h, L"V", 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size())) !=
            ERROR_SUCCESS) {
          return 4;
        }
        if (k == start + 3) {
          const char c = 'x';
          if (write(progress[1], &c, 1) != 1) return 5;
        }
      }
    });
    close(progress[1]);
    char c;
    ASSERT_EQ(1, read(progress[0], &c, 1)) << "the writer got going";
    close(progress[0]);
    // Kill at a different point of the write loop each round.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 1700));
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_EQ(128 + SIGKILL, WaitExit(pid));

    auto reg = Make();
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Crash", 0, KEY_ALL_ACCESS, &h));
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(ERROR_SUCCESS, Get(*reg, h, L"V", &type, &data));
    ASSERT_GE(data.size(), 4u);
    uint32_t k = 0;
    std::memcpy(&k, data.data(), 4);
    EXPECT_GE(k, start + 3);
    EXPECT_EQ(RoundValue(k), data) << "value of round " << k << " is whole";
    lastSeen = k;
    // The hive takes writes again after the crash.
    const Bytes v = RoundValue(k + 1);
    EXPECT_EQ(ERROR_SUCCESS,
              reg->RegSetValueExW(h, L"V", 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size())));
    lastSeen = k + 1;
    reg->RegCloseKey(h);
  }
}

// --- damaged, locked and unreadable hive files ----------------------------------------

// A hive with enough values to span many pages.
void FillHive(os::RegistryApi& reg) {
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg.RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                               nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
  for (int i = 0; i < 60; ++i) {
    const Bytes v = Garbage(900, static_cast<uint32_t>(i));
    const std::wstring name = L"V" + std::to_wstring(i);
    ASSERT_EQ(ERROR_SUCCESS, reg.RegSetValueExW(h, name.c_str(), 0, REG_BINARY, v.data(),
                                                static_cast<DWORD>(v.size())));
  }
  reg.RegCloseKey(h);
}

struct DamageCase {
  const char* what;
  // Replaces or alters the hive file at path.
  void (*damage)(const std::string& path);
  LSTATUS machineStatus;  // as HKEY_LOCAL_MACHINE's hive
  LSTATUS appStatus;      // loaded with RegLoadAppKeyW
};

const DamageCase kDamageCases[] = {
    {"garbage bytes", [](const std::string& p) { WriteFile(p, Garbage(8192, 1)); }, ERROR_BADDB,
     ERROR_NOT_REGISTRY_FILE},
    {"a few garbage bytes", [](const std::string& p) { WriteFile(p, Garbage(10, 2)); }, ERROR_BADDB,
     ERROR_NOT_REGISTRY_FILE},
    // SQLite itself takes a file shorter than its header for a new database.
    {"one byte", [](const std::string& p) { WriteFile(p, Bytes{0x41}); }, ERROR_BADDB,
     ERROR_NOT_REGISTRY_FILE},
    {"only the first bytes of a hive",
     [](const std::string& p) { fs::resize_file(p, 15); }, ERROR_BADDB, ERROR_NOT_REGISTRY_FILE},
    {"one byte of a b-tree page changed: a row out of key order",
     [](const std::string& p) {
       // A value row of the vals b-tree holds its key columns first: the folded name "V12"
       // right before the spelling "V12". Changing the folded name to "V92" leaves every
       // page well formed, but the row sits between V11 and V13, out of order; the quick
       // check does not see it, and a lookup of V12 or V92 misses the row.
       Bytes b = ReadFile(p);
       const std::string needle = "V12V12";
       const auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
       ASSERT_NE(it, b.end());
       *(it + 1) = '9';
       WriteFile(p, b);
     },
     ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_CORRUPT},
    {"another program's database",
     [](const std::string& p) {
       fs::remove(p);
       sqlite3* db = nullptr;
       sqlite3_open(p.c_str(), &db);
       sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
       sqlite3_close(db);
     },
     ERROR_BADDB, ERROR_NOT_REGISTRY_FILE},
    {"pages overwritten",
     [](const std::string& p) {
       Bytes b = ReadFile(p);
       ASSERT_GT(b.size(), 4096u) << "the hive should have pages behind its header";
       const Bytes junk = Garbage(b.size(), 3);
       // Keep the header page; damage the b-tree pages behind it.
       for (size_t i = 4096; i < b.size(); ++i) b[i] = junk[i];
       WriteFile(p, b);
     },
     ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_CORRUPT},
    {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 3); },
     ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_CORRUPT},
    {"a directory in the file's place",
     [](const std::string& p) {
       fs::remove(p);
       fs::create_directory(p);
     },
     ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
};

TEST_F(RegistryTest, DamagedHiveFilesGiveClearCodes) {
  for (const auto& c : kDamageCases) {
    SCOPED_TRACE(c.what);
    const std::string dir = root_ + "/" + c.what;
    const std::string hivePath = os::MachineHivePath(dir);
    {
      auto reg = os::MakeHiveRegistry(os::HiveRegistryOptions{dir, std::chrono::seconds(10)});
      FillHive(*reg);
    }
    c.damage(hivePath);
    const bool isFile = fs::is_regular_file(hivePath);
    const Bytes before = isFile ? ReadFile(hivePath) : Bytes();

    auto reg = os::MakeHiveRegistry(os::HiveRegistryOptions{dir, std::chrono::seconds(10)});
    HKEY h = reinterpret_cast<HKEY>(0x1);
    EXPECT_EQ(c.machineStatus, reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon",
                                                  0, KEY_READ, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(c.machineStatus,
              reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &h, nullptr));
    DWORD size = 0;
    EXPECT_EQ(c.machineStatus,
              reg->RegQueryValueExW(HKEY_LOCAL_MACHINE, L"V1", nullptr, nullptr, nullptr, &size));
    const std::wstring wide = fs::path(hivePath).wstring();
    EXPECT_EQ(c.appStatus,
              reg->RegLoadAppKeyW(wide.c_str(), &h, KEY_ALL_ACCESS, REG_PROCESS_APPKEY, 0));
    EXPECT_EQ(nullptr, h);
    if (isFile) {
      EXPECT_EQ(before, ReadFile(hivePath)) << "a damaged file is left as it was";
    }
  }
}

TEST_F(RegistryTest, HiveLockedByAnotherWriter) {
  FillHive(*reg_);
  auto impatient = Make(std::chrono::milliseconds(150));
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            impatient->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                     KEY_ALL_ACCESS, &h));

  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(HivePath().c_str(), &holder));
  // A pending write: readers go on, writers wait.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  const BYTE b = 1;
  EXPECT_EQ(ERROR_BUSY, impatient->RegSetValueExW(h, L"Debug", 0, REG_BINARY, &b, 1));
  DWORD size = 0;
  EXPECT_EQ(ERROR_SUCCESS, impatient->RegQueryValueExW(h, L"V1", nullptr, nullptr, nullptr, &size));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));

  // A write in progress: readers wait as well.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_BUSY, impatient->RegQueryValueExW(h, L"V1", nullptr, nullptr, nullptr, &size));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, impatient->RegSetValueExW(h, L"Debug", 0, REG_BINARY, &b, 1));

  // A lock released while a patient caller waits: the call goes through.
  HKEY p = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                               KEY_ALL_ACCESS, &p));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  const BYTE two = 2;
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegSetValueExW(p, L"Debug", 0, REG_BINARY, &two, 1));
  release.join();
  sqlite3_close(holder);
  reg_->RegCloseKey(p);
  impatient->RegCloseKey(h);
}

TEST_F(RegistryTest, AWriterThatWaitedGoesBeforeOneThatJustWrote) {
  // A writer that has just committed and writes again at once must not take the hive
  // before a writer of another process that was already waiting for it: that is how a
  // process writing in a loop starved the others for seconds (the benchmark
  // bench_registry_writers measures the waits).
  FillHive(*reg_);
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                               KEY_ALL_ACCESS, &h));
  // The child is forked before the lock is taken: SQLite's lock records are per process
  // and a forked child would inherit the parent's.
  int go[2];
  ASSERT_EQ(0, pipe(go));
  const pid_t waiter = Spawn([&]() -> int {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) return 4;
    auto reg = Make();
    HKEY k = nullptr;
    if (reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_ALL_ACCESS,
                           &k) != ERROR_SUCCESS)
      return 2;
    const BYTE who = 'W';
    return reg->RegSetValueExW(k, L"Order", 0, REG_BINARY, &who, 1) == ERROR_SUCCESS ? 0 : 3;
  });
  close(go[0]);
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(HivePath().c_str(), &holder));
  sqlite3_busy_timeout(holder, 5000);  // its commit waits for the child's reads
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  ASSERT_EQ(1, write(go[1], "x", 1));
  close(go[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the child waits by now
  // The holder's write ends; this process writes again at once.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));
  const BYTE me = 'M';
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegSetValueExW(h, L"Order", 0, REG_BINARY, &me, 1));
  EXPECT_EQ(0, WaitExit(waiter));
  sqlite3_close(holder);

  DWORD type = 0;
  Bytes last;
  ASSERT_EQ(ERROR_SUCCESS, Get(h, L"Order", &type, &last));
  EXPECT_EQ(Bytes{'M'}, last) << "the waiting writer went first, this one after it";
  reg_->RegCloseKey(h);
}

TEST_F(RegistryTest, HiveFileWithoutPermissions) {
  // File permissions do not bind root: as root, the checks run in a child that has dropped
  // to an unprivileged user, the owner of the hive file.
  FillHive(*reg_);
  const std::string hive = HivePath();
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  if (geteuid() == 0) {
    ASSERT_EQ(0, chmod(root_.c_str(), 0755));
    ASSERT_EQ(0, chown(hive.c_str(), user, group));
  }
  auto asUser = [&](auto checks) {
    const pid_t pid = Spawn([&]() -> int {
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0))
        return 90;
      if (geteuid() != user) return 91;
      return checks();
    });
    return WaitExit(pid);
  };

  ASSERT_EQ(0, chmod(hive.c_str(), 0444));
  EXPECT_EQ(0, asUser([&]() -> int {
    auto reg = Make();
    HKEY h = nullptr;
    if (reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_WRITE, &h) !=
        ERROR_ACCESS_DENIED)
      return 1;
    if (reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, nullptr, 0,
                             KEY_WRITE, nullptr, &h, nullptr) != ERROR_ACCESS_DENIED)
      return 2;
    if (reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &h) !=
        ERROR_SUCCESS)
      return 3;
    DWORD size = 0;
    if (reg->RegQueryValueExW(h, L"V1", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size != 900)
      return 4;
    reg->RegCloseKey(h);
    return 0;
  }));

  ASSERT_EQ(0, chmod(hive.c_str(), 0000));
  EXPECT_EQ(0, asUser([&]() -> int {
    auto reg = Make();
    HKEY h = nullptr;
    return reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &h) ==
                   ERROR_ACCESS_DENIED
               ? 0
               : 5;
  }));
  chmod(hive.c_str(), 0644);
}

// The locks another process's SQLite connection can hold on the hive, held by connections
// of this test: RESERVED (a write transaction under way, from its BEGIN IMMEDIATE on:
// readers get in, writers wait), PENDING (a commit waiting for the last reader: nobody new
// gets in) and EXCLUSIVE (a commit: nobody gets in).
class HiveLock {
 public:
  enum Kind { kReserved, kPending, kExclusive };
  HiveLock(const std::string& path, Kind kind) : kind_(kind) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &holder_));
    if (kind == kPending) {
      EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &reader_));
    }
  }
  ~HiveLock() {
    Release();
    sqlite3_close(reader_);
    sqlite3_close(holder_);
  }
  void Take() {
    switch (kind_) {
      case kReserved:
        ASSERT_EQ(SQLITE_OK, Exec(holder_, "BEGIN IMMEDIATE"));
        break;
      case kExclusive:
        ASSERT_EQ(SQLITE_OK, Exec(holder_, "BEGIN EXCLUSIVE"));
        break;
      case kPending:
        // The reader's shared lock lasts to the end of its transaction; the holder's commit
        // cannot get EXCLUSIVE past it and keeps PENDING (no busy handler: it fails at once).
        ASSERT_EQ(SQLITE_OK, Exec(reader_, "BEGIN; SELECT count(*) FROM keys"));
        ASSERT_EQ(SQLITE_OK, Exec(holder_, "BEGIN IMMEDIATE; "
                                           "INSERT INTO keys(parent, name, fold) VALUES(0, 'x', 'X')"));
        ASSERT_EQ(SQLITE_BUSY, Exec(holder_, "COMMIT"));
        break;
    }
    held_ = true;
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    if (kind_ == kPending) {
      Exec(reader_, "COMMIT");
      Exec(holder_, "ROLLBACK");  // the row was never meant to stay
    } else {
      Exec(holder_, "COMMIT");
    }
  }

 private:
  static int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  Kind kind_;
  sqlite3* holder_ = nullptr;
  sqlite3* reader_ = nullptr;
  bool held_ = false;
};

// Another process holds the hive locked through a whole logon: whatever lock it holds,
// the logon's calls wait one lock timeout in all. A writer's RESERVED lock lets the reads
// through, and they must not make the next write wait again.
TEST_F(RegistryTest, ALockedHiveMakesASequenceOfCallsWaitOneTimeoutInAll) {
  const struct {
    const char* name;
    HiveLock::Kind kind;
    bool readsGetIn;
  } locks[] = {
      {"RESERVED (BEGIN IMMEDIATE)", HiveLock::kReserved, true},
      {"PENDING (a commit waiting for a reader)", HiveLock::kPending, false},
      {"EXCLUSIVE", HiveLock::kExclusive, false},
  };
  BYTE b = 0;  // a new value for every round of writes: each one is a write
  for (const auto& l : locks) {
    SCOPED_TRACE(l.name);
    FillHive(*reg_);
    os_test::FakeRegistryClock clock;
    os::HiveRegistryOptions options{root_, std::chrono::milliseconds(5000)};
    options.busyMemory = std::chrono::milliseconds(30000);
    options.clock = &clock;
    auto reg = os::MakeHiveRegistry(options);
    ++b;
    const wchar_t* kKey = L"SOFTWARE\\Quorvane\\Logon";

    // A logon's calls, as the configuration store makes them: each value read or written
    // on a key opened for it; a write first looks at the value it replaces.
    struct Count {
      int reads = 0, writes = 0;
    };
    HKEY h = nullptr;  // the writes' key, opened before the lock
    auto logonCalls = [&](Count* busy) {
      for (const wchar_t* name : {L"Debug", L"OfferReset", L"SICRYPT", L"AutoPIN"}) {
        HKEY k = nullptr;
        DWORD size = 0;
        LSTATUS st = reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k);
        if (st == ERROR_SUCCESS) st = reg->RegQueryValueExW(k, name, nullptr, nullptr, nullptr, &size);
        busy->reads += st == ERROR_BUSY;
        if (k != nullptr) reg->RegCloseKey(k);
      }
      for (const wchar_t* name : {L"User", L"Domain", L"0102030405060708", L"RemovalPolicy"}) {
        HKEY k = nullptr;
        DWORD size = 0;
        LSTATUS st = reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_WRITE | KEY_QUERY_VALUE, &k);
        if (st == ERROR_SUCCESS) st = reg->RegQueryValueExW(k, name, nullptr, nullptr, nullptr, &size);
        busy->reads += st == ERROR_BUSY;
        if (k != nullptr) reg->RegCloseKey(k);
        busy->writes += reg->RegSetValueExW(h, name, 0, REG_BINARY, &b, 1) == ERROR_BUSY;
      }
    };

    ASSERT_EQ(ERROR_SUCCESS, reg->RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &h));
    HiveLock lock(HivePath(), l.kind);
    lock.Take();
    if (HasFatalFailure()) return;
    Count busy;
    logonCalls(&busy);
    EXPECT_EQ(busy.writes, 4) << "every write finds the hive locked";
    EXPECT_EQ(busy.reads, l.readsGetIn ? 0 : 8);
    auto waited = clock.TakeWaited();
    EXPECT_GE(waited, std::chrono::milliseconds(5000)) << "the first call kept out waited its timeout";
    EXPECT_LT(waited, std::chrono::milliseconds(5010)) << "the others did not wait again";

    // Still locked 20 s later: the hive is still remembered as busy.
    clock.Advance(std::chrono::milliseconds(20000));
    busy = Count{};
    ++b;
    logonCalls(&busy);
    EXPECT_EQ(busy.writes, 4);
    EXPECT_LT(clock.TakeWaited(), std::chrono::milliseconds(10));

    // Once the lock is gone, the next calls get through at once and the mark is forgotten.
    lock.Release();
    busy = Count{};
    ++b;
    logonCalls(&busy);
    EXPECT_EQ(busy.reads + busy.writes, 0);
    EXPECT_EQ(std::chrono::microseconds(0), clock.TakeWaited());
    lock.Take();
    ++b;
    EXPECT_EQ(ERROR_BUSY, reg->RegSetValueExW(h, L"User", 0, REG_BINARY, &b, 1));
    EXPECT_GE(clock.TakeWaited(), std::chrono::milliseconds(5000)) << "a fresh lock is waited for";

    // A hive left alone longer than the memory is waited for again.
    clock.Advance(std::chrono::milliseconds(30001));
    ++b;
    EXPECT_EQ(ERROR_BUSY, reg->RegSetValueExW(h, L"User", 0, REG_BINARY, &b, 1));
    EXPECT_GE(clock.TakeWaited(), std::chrono::milliseconds(5000));
    lock.Release();
    reg->RegCloseKey(h);
  }
}

// SQLite's data version of the hive as another connection sees it, and the file's bytes.
struct HiveState {
  int64_t version;
  Bytes bytes;
  bool operator==(const HiveState&) const = default;
};

TEST_F(RegistryTest, OneConnectionSeesOtherWritersAndWritesNothingForTheSameBytes) {
  FillHive(*reg_);
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                               KEY_ALL_ACCESS, &h));
  sqlite3* observer = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(HivePath().c_str(), &observer));
  auto state = [&] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(observer, "PRAGMA data_version", -1, &s, nullptr);
    sqlite3_step(s);
    const int64_t v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return HiveState{v, ReadFile(HivePath())};
  };

  // The same type and bytes again: nothing is written.
  const Bytes pin = {0x11, 0x22, 0x33};
  ASSERT_EQ(ERROR_SUCCESS, Set(h, L"Pin", REG_BINARY, pin));
  const HiveState before = state();
  EXPECT_EQ(ERROR_SUCCESS, Set(h, L"pin", REG_BINARY, pin));
  EXPECT_EQ(before, state()) << "no write for a value that holds these bytes";
  EXPECT_EQ(ERROR_SUCCESS, Set(h, L"Pin", REG_DWORD, pin)) << "another type is a change";
  EXPECT_NE(before, state());

  // Another writer's change is read back by the kept connection.
  auto other = Make();
  HKEY o = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, other->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                                KEY_ALL_ACCESS, &o));
  ASSERT_EQ(ERROR_SUCCESS, other->RegSetValueExW(o, L"Pin", 0, REG_BINARY, pin.data(), 2));
  DWORD type = 0;
  Bytes got;
  ASSERT_EQ(ERROR_SUCCESS, Get(h, L"Pin", &type, &got));
  EXPECT_EQ(Bytes(pin.begin(), pin.begin() + 2), got);
  other->RegCloseKey(o);

  // Damaged in place around SQLite while open: refused from the next call on, unchanged.
  Bytes b = ReadFile(HivePath());
  const std::string needle = "V12V12";
  const auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
  ASSERT_NE(it, b.end());
  *(it + 1) = '9';
  WriteFile(HivePath(), b);
  EXPECT_EQ(ERROR_REGISTRY_CORRUPT, Get(h, L"V1", &type, &got));
  EXPECT_EQ(ERROR_REGISTRY_CORRUPT, Set(h, L"Pin", REG_BINARY, pin));
  EXPECT_EQ(b, ReadFile(HivePath())) << "a damaged file is never changed";
  reg_->RegCloseKey(h);

  // Replaced by another hive file: opened anew, the new file's values.
  sqlite3_close(observer);
  const std::string other_root = root_ + "/other";
  {
    auto fresh = os::MakeHiveRegistry(os::HiveRegistryOptions{other_root, std::chrono::seconds(5)});
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, fresh->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon",
                                                    0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                                    nullptr));
    ASSERT_EQ(ERROR_SUCCESS, fresh->RegSetValueExW(k, L"Fresh", 0, REG_BINARY, pin.data(), 1));
    fresh->RegCloseKey(k);
  }
  fs::rename(os::MachineHivePath(other_root), HivePath());
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                               KEY_READ, &h));
  EXPECT_EQ(ERROR_SUCCESS, Get(h, L"Fresh", &type, &got));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(h, L"V1", &type, &got));
  reg_->RegCloseKey(h);
}

// --- enumeration and deletion --------------------------------------------------------

// The subkey names of h, each read into a buffer of exactly its size.
std::vector<std::wstring> SubKeyNames(os::RegistryApi& reg, HKEY h) {
  std::vector<std::wstring> names;
  DWORD longest = 0;
  EXPECT_EQ(ERROR_SUCCESS, reg.RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, &longest,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  std::vector<wchar_t> name(longest + 1);
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(name.size());
    const LSTATUS st = reg.RegEnumKeyExW(h, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (st != ERROR_SUCCESS) {
      EXPECT_EQ(ERROR_NO_MORE_ITEMS, st);
      return names;
    }
    names.emplace_back(name.data(), chars);
  }
}

TEST_F(RegistryTest, EnumerationFollowsUpperCaseNamesAndChecksBuffers) {
  HKEY k = Create(L"SOFTWARE\\List");
  for (const wchar_t* sub : {L"beta", L"Alpha", L"gamma\\x"}) {
    HKEY s = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, reg_->RegCreateKeyExW(k, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                   &s, nullptr));
    reg_->RegCloseKey(s);
  }
  ASSERT_EQ(ERROR_SUCCESS, Set(k, L"b", REG_SZ, WideBytes(L"text")));
  ASSERT_EQ(ERROR_SUCCESS, Set(k, L"A", REG_BINARY, Bytes{1, 2, 3}));
  ASSERT_EQ(ERROR_SUCCESS, Set(k, L"", REG_DWORD, Bytes{7, 0, 0, 0}));

  DWORD subKeys = 0, maxSubKey = 0, maxClass = 9, values = 0, maxName = 0, maxData = 0;
  FILETIME written{1, 1};
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSubKey,
                                                  &maxClass, &values, &maxName, &maxData, nullptr,
                                                  &written));
  EXPECT_EQ(3u, subKeys);
  EXPECT_EQ(5u, maxSubKey);
  EXPECT_EQ(0u, maxClass);
  EXPECT_EQ(3u, values);
  EXPECT_EQ(1u, maxName);
  EXPECT_EQ(WideBytes(L"text").size(), maxData);
  EXPECT_EQ(0u, written.dwLowDateTime | written.dwHighDateTime);

  EXPECT_EQ((std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}), SubKeyNames(*reg_, k));
  wchar_t name[8] = L"zzzzzzz";
  DWORD chars = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(ERROR_MORE_DATA, reg_->RegEnumKeyExW(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, chars);
  EXPECT_EQ(L'z', name[0]);

  // Values: the default one first; data sizes as RegQueryValueExW gives them.
  const struct {
    const wchar_t* name;
    DWORD type;
    Bytes data;
  } kExpected[] = {{L"", REG_DWORD, {7, 0, 0, 0}}, {L"A", REG_BINARY, {1, 2, 3}},
                   {L"b", REG_SZ, WideBytes(L"text")}};
  for (DWORD i = 0; i < 3; ++i) {
    chars = 8;
    DWORD type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, reg_->RegEnumValueW(k, i, name, &chars, nullptr, &type, nullptr, &size));
    EXPECT_EQ(kExpected[i].name, std::wstring(name, chars));
    EXPECT_EQ(kExpected[i].type, type);
    Bytes data(size);
    if (size > 1) {
      DWORD small = size - 1;
      chars = 8;
      EXPECT_EQ(ERROR_MORE_DATA, reg_->RegEnumValueW(k, i, name, &chars, nullptr, nullptr, data.data(), &small));
      EXPECT_EQ(size, small);
    }
    chars = 8;
    ASSERT_EQ(ERROR_SUCCESS, reg_->RegEnumValueW(k, i, name, &chars, nullptr, nullptr, data.data(), &size));
    EXPECT_EQ(kExpected[i].data, data);
  }
  chars = 8;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, reg_->RegEnumValueW(k, 3, name, &chars, nullptr, nullptr, nullptr, nullptr));

  HKEY setOnly = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(k, nullptr, 0, KEY_SET_VALUE, &setOnly));
  chars = 8;
  EXPECT_EQ(ERROR_ACCESS_DENIED, reg_->RegEnumValueW(setOnly, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, reg_->RegEnumKeyExW(setOnly, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
  reg_->RegCloseKey(setOnly);
  reg_->RegCloseKey(k);
}

TEST_F(RegistryTest, DeleteValueAndDeleteTree) {
  HKEY k = Create(L"SOFTWARE\\Tree");
  HKEY deep = Create(L"SOFTWARE\\Tree\\Sub\\Deep");
  ASSERT_EQ(ERROR_SUCCESS, Set(deep, L"v", REG_BINARY, Bytes{1}));
  ASSERT_EQ(ERROR_SUCCESS, Set(k, L"Keep", REG_BINARY, Bytes{2}));
  HKEY other = Create(L"SOFTWARE\\Other");

  EXPECT_EQ(ERROR_SUCCESS, reg_->RegDeleteValueW(k, L"KEEP"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg_->RegDeleteValueW(k, L"Keep"));
  ASSERT_EQ(ERROR_SUCCESS, Set(k, L"Keep", REG_BINARY, Bytes{2}));

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg_->RegDeleteTreeW(k, L"Missing"));
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"software\\TREE\\sub"));
  HKEY h = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg_->RegOpenKeyExW(k, L"Sub", 0, KEY_READ, &h));
  EXPECT_EQ(ERROR_KEY_DELETED, Set(deep, L"v", REG_BINARY, Bytes{3})) << "a key deleted under its handle";
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(ERROR_SUCCESS, Get(k, L"Keep", &type, &data)) << "the key above keeps its values";

  // No subkey named: what is in the key goes, the key stays.
  HKEY again = Create(L"SOFTWARE\\Tree\\Again");
  EXPECT_EQ(ERROR_SUCCESS, reg_->RegDeleteTreeW(k, nullptr));
  DWORD subKeys = 9, values = 9;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr,
                                                  nullptr, &values, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, subKeys);
  EXPECT_EQ(0u, values);
  EXPECT_EQ(ERROR_SUCCESS, Set(k, L"New", REG_BINARY, Bytes{4}));
  EXPECT_EQ(ERROR_SUCCESS, Set(other, L"v", REG_BINARY, Bytes{5})) << "a sibling is left alone";

  HKEY readOnly = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyExW(k, nullptr, 0, KEY_READ, &readOnly));
  EXPECT_EQ(ERROR_ACCESS_DENIED, reg_->RegDeleteTreeW(readOnly, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, reg_->RegDeleteValueW(readOnly, L"New"));
  for (HKEY open : {k, deep, other, again, readOnly}) reg_->RegCloseKey(open);
}

// --- transactions --------------------------------------------------------------------

TEST_F(RegistryTest, ATransactionIsWholeOrNothing) {
  HKEY old = Create(L"SOFTWARE\\Old");
  ASSERT_EQ(ERROR_SUCCESS, Set(old, L"v", REG_BINARY, Bytes{1}));
  reg_->RegCloseKey(old);
  auto other = Make(std::chrono::milliseconds(150));

  HANDLE tx = reg_->CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, tx);
  HKEY root = nullptr, k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_ALL_ACCESS,
                                                       &root, tx, nullptr));
  ASSERT_NE(HKEY_LOCAL_MACHINE, root) << "the transaction's own key";
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegCreateKeyExW(root, L"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &k, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
  ASSERT_EQ(ERROR_SUCCESS, Set(k, L"v", REG_BINARY, Bytes{2}));
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegDeleteTreeW(root, L"SOFTWARE\\Old"));

  // Outside: the hive as it was, and writers are kept out.
  HKEY h = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, other->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, KEY_READ, &h));
  ASSERT_EQ(ERROR_SUCCESS, other->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old", 0, KEY_ALL_ACCESS, &h));
  EXPECT_EQ(ERROR_BUSY, other->RegSetValueExW(h, L"w", 0, REG_BINARY, Bytes{3}.data(), 1));
  other->RegCloseKey(h);

  ASSERT_TRUE(reg_->CommitTransaction(tx));
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(ERROR_SUCCESS, other->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, KEY_READ, &h));
  EXPECT_EQ(ERROR_SUCCESS, Get(*other, h, L"v", &type, &data));
  EXPECT_EQ(Bytes{2}, data);
  other->RegCloseKey(h);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, other->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old", 0, KEY_READ, &h));

  // Its keys and the handle once it has ended.
  EXPECT_EQ(ERROR_TRANSACTION_NOT_ACTIVE, Set(k, L"late", REG_BINARY, Bytes{4}));
  EXPECT_FALSE(reg_->CommitTransaction(tx));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TRANSACTION_NOT_ACTIVE), GetLastError());
  EXPECT_TRUE(reg_->CloseHandle(tx));
  EXPECT_FALSE(reg_->CommitTransaction(tx));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  reg_->RegCloseKey(k);
  reg_->RegCloseKey(root);

  // Rolled back, or closed before its commit: nothing happened, and writers get in again.
  for (const bool close : {false, true}) {
    tx = reg_->CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_EQ(ERROR_SUCCESS, reg_->RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Undone", 0,
                                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                                           nullptr, tx, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, Set(k, L"v", REG_BINARY, Bytes{5}));
    if (!close) {
      EXPECT_TRUE(reg_->RollbackTransaction(tx));
    }
    EXPECT_TRUE(reg_->CloseHandle(tx));
    reg_->RegCloseKey(k);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              other->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Undone", 0, KEY_READ, &h));
    ASSERT_EQ(ERROR_SUCCESS, other->RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, KEY_ALL_ACCESS, &h));
    EXPECT_EQ(ERROR_SUCCESS, other->RegSetValueExW(h, L"w", 0, REG_BINARY, Bytes{6}.data(), 1));
    other->RegCloseKey(h);
  }

  // One hive per transaction here.
  tx = reg_->CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  HKEY app = nullptr;
  const std::string appPath = root_ + "/app.hive";
  const std::wstring appFile(appPath.begin(), appPath.end());  // a temporary folder: ASCII
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegLoadAppKeyW(appFile.c_str(), &app, KEY_ALL_ACCESS, 0, 0));
  ASSERT_EQ(ERROR_SUCCESS, reg_->RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &h, tx, nullptr));
  HKEY second = nullptr;
  EXPECT_EQ(ERROR_NOT_SUPPORTED, reg_->RegOpenKeyTransactedW(app, nullptr, 0, KEY_READ, &second, tx, nullptr));
  EXPECT_EQ(nullptr, second);
  EXPECT_TRUE(reg_->CloseHandle(tx));
  reg_->RegCloseKey(h);
  reg_->RegCloseKey(app);
}

// --- message texts -------------------------------------------------------------------

struct MessageCase {
  DWORD status;
  const wchar_t* text;
};

TEST(RegistryMessageText, KnownStatusesHaveWindowsText) {
  const MessageCase cases[] = {
      {ERROR_SUCCESS, L"The operation completed successfully."},
      {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
      {ERROR_ACCESS_DENIED, L"Access is denied."},
      {ERROR_INVALID_HANDLE, L"The handle is invalid."},
      {ERROR_MORE_DATA, L"More data is available."},
      {ERROR_BUSY, L"The requested resource is in use."},
      {ERROR_BADDB, L"The configuration registry database is corrupt."},
      {0x12345, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status);
    EXPECT_EQ(std::wstring(c.text), os::SystemMessageText(c.status));
  }
}

TEST(RegistryMessageText, FormatMessageShape) {
  os::RegistryApi& reg = os::PlatformRegistry();
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  WCHAR text[128];
  const std::wstring expected = L"The system cannot find the file specified.\r\n";
  ASSERT_EQ(expected.size(),
            reg.FormatMessageW(flags, nullptr, ERROR_FILE_NOT_FOUND, 0, text, 128, nullptr));
  EXPECT_EQ(expected, std::wstring(text));

  EXPECT_EQ(0u, reg.FormatMessageW(flags, nullptr, ERROR_FILE_NOT_FOUND, 0, text, 10, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(0u, reg.FormatMessageW(flags, nullptr, 0x12345, 0, text, 128, nullptr));
  EXPECT_EQ(0u, reg.FormatMessageW(0, nullptr, ERROR_FILE_NOT_FOUND, 0, text, 128, nullptr));
}

// --- the process-wide registry -------------------------------------------------------

TEST(RegistryInstall, SetRegistryReplacesAndRestores) {
  auto mine = os::MakeHiveRegistry(os::HiveRegistryOptions{"/nonexistent-root", {}});
  EXPECT_EQ(nullptr, os::SetRegistry(mine.get()));
  EXPECT_EQ(mine.get(), &os::Registry());
  EXPECT_EQ(mine.get(), os::SetRegistry(nullptr));
  EXPECT_EQ(&os::PlatformRegistry(), &os::Registry());
}

}  // namespace
