// No exception leaves the calls shaped like Win32 and WinSCard calls: with allocations
// failing at every point in turn, each call gives success or its out-of-memory code, and
// a later call without the limit works.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/debug_output.h"
#include "os/nothrow.h"
#include "os/pcsc_linux.h"
#include "os/protect.h"
#include "os/registry.h"
#include "os/tests/alloc_failure.h"
#include "os/tests/test_support.h"

namespace {

using os_test::EveryAllocationFails;
using os_test::FailAllocationsAfter;

TEST(NoExceptionLeaves, TheGuardItself) {
  EXPECT_EQ(os::NoThrow(1, 2, []() -> int { throw std::bad_alloc(); }), 1);
  EXPECT_EQ(os::NoThrow(1, 2, []() -> int { throw std::runtime_error("x"); }), 2);
  EXPECT_EQ(os::NoThrow(1, 2, [] { return 7; }), 7);
}

TEST(NoExceptionLeaves, RegistryCalls) {
  os_test::TempDir tmp("nothrow");
  auto reg = os::MakeHiveRegistry(os::HiveRegistryOptions{tmp.path().string(), {}});
  EveryAllocationFails(
      [&]() -> LSTATUS {
        HKEY h = nullptr;
        LSTATUS st = reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\K", 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &h, nullptr);
        if (st != ERROR_SUCCESS) return st;
        const BYTE v[3] = {1, 2, 3};
        st = reg->RegSetValueExW(h, L"Value", 0, REG_BINARY, v, sizeof v);
        BYTE out[8];
        DWORD size = sizeof out;
        if (st == ERROR_SUCCESS) st = reg->RegQueryValueExW(h, L"Value", nullptr, nullptr, out, &size);
        reg->RegCloseKey(h);
        return st;
      },
      static_cast<LSTATUS>(ERROR_SUCCESS), static_cast<LSTATUS>(ERROR_OUTOFMEMORY));
}

TEST(NoExceptionLeaves, DataProtection) {
  os_test::TempDir tmp("nothrow");
  os::KeyFileProtection prot((tmp.path() / "protect").string(), 4242);
  const std::vector<BYTE> plain = {'1', '2', '3', '4'};
  EveryAllocationFails(
      [&]() -> DWORD {
        std::vector<BYTE> blob;
        os::ProtectStatus st = prot.Protect(plain, blob);
        if (!st.ok()) return st.code;
        os::SecretBytes back;
        return prot.Unprotect(blob, back).code;
      },
      static_cast<DWORD>(ERROR_SUCCESS), static_cast<DWORD>(ERROR_OUTOFMEMORY));
}

TEST(NoExceptionLeaves, PcscCardDatabaseCalls) {
  os_test::TempDir tmp("nothrow");
  const std::string db = tmp.Write("carddb.txt", "Infineon SICRYPT CardModule | 3B 00 | FF FF\n");
  auto api = os::MakePcscLite(db);
  EveryAllocationFails(
      [&]() -> LONG {
        wchar_t names[128];
        DWORD len = 128;
        const BYTE atr[36] = {0x3B, 0x00};  // T0 = 00: two bytes, measured from them
        return api->SCardListCardsW(0, atr, nullptr, 0, names, &len);
      },
      static_cast<LONG>(SCARD_S_SUCCESS), static_cast<LONG>(SCARD_E_NO_MEMORY));
}

TEST(NoExceptionLeaves, DebuggerOutput) {
  os::DebugOutputCapture capture;
  for (long n = 0; n < 20; ++n) {
    FailAllocationsAfter fail(n);
    OutputDebugStringW(L"text\n");  // lost or whole, never thrown
  }
  for (const std::wstring& t : capture.Texts()) EXPECT_EQ(t, L"text\n");
}

}  // namespace
