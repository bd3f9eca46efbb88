// Several processes writing one hive in tight loops, as the logon provider and an
// administration tool may: each process opens the key (RegCreateKeyExW) and sets its own
// value, again and again. Reported per run: the worst wait of any single call (ms), the
// 99th percentile (ms), the calls per second of all processes together, and how many calls
// gave ERROR_BUSY (should be none). Also how long the full integrity check of a hive takes
// when it is opened, and what one logon's configuration calls cost: hive opens, syncs to
// disk and time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "os/protect.h"
#include "os/registry.h"
#include "platform/reader.h"

// Every sync SQLite makes, counted: the executable's definitions come before libc's.
namespace {
std::atomic<long> g_syncs{0};
std::atomic<long> g_hiveOpens{0};
}  // namespace
extern "C" int fdatasync(int fd) {
  ++g_syncs;
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
extern "C" int fsync(int fd) {
  ++g_syncs;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string TempRoot() {
  std::string pattern = (fs::temp_directory_path() / "hive-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

struct Outcome {
  double worstMs = 0;
  double p99Ms = 0;
  long busy = 0;
};

// One writer process: `writes` rounds of open-key-and-set-value; sends its per-call times
// (microseconds) and busy count through fd.
int Writer(const std::string& root, int who, int writes, int fd) {
  auto reg = os::MakeHiveRegistry(os::HiveRegistryOptions{root, std::chrono::milliseconds(5000)});
  std::vector<uint32_t> micros;
  micros.reserve(static_cast<size_t>(writes) * 2);
  uint32_t busy = 0;
  const std::wstring name = L"W" + std::to_wstring(who);
  std::vector<BYTE> value(64, static_cast<BYTE>(who));
  for (int i = 0; i < writes; ++i) {
    HKEY h = nullptr;
    auto t0 = Clock::now();
    LSTATUS st = reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, nullptr,
                                      0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    auto t1 = Clock::now();
    micros.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    if (st == ERROR_BUSY) ++busy;
    if (st != ERROR_SUCCESS) continue;
    value[1] = static_cast<BYTE>(i);
    t0 = Clock::now();
    st = reg->RegSetValueExW(h, name.c_str(), 0, REG_BINARY, value.data(),
                             static_cast<DWORD>(value.size()));
    t1 = Clock::now();
    micros.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    if (st == ERROR_BUSY) ++busy;
    reg->RegCloseKey(h);
  }
  const uint32_t n = static_cast<uint32_t>(micros.size());
  bool ok = write(fd, &busy, sizeof busy) == sizeof busy && write(fd, &n, sizeof n) == sizeof n;
  const auto bytes = static_cast<ssize_t>(n * sizeof(uint32_t));
  ok = ok && write(fd, micros.data(), static_cast<size_t>(bytes)) == bytes;
  return ok ? 0 : 1;
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_ProcessesWritingOneHive(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const int writes = static_cast<int>(state.range(1));
  Outcome worst;
  double callsPerSecond = 0;
  for (auto _ : state) {
    const std::string root = TempRoot();
    {
      // The hive exists before the writers start.
      auto reg = os::MakeHiveRegistry(os::HiveRegistryOptions{root, std::chrono::seconds(5)});
      HKEY h = nullptr;
      reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &h, nullptr);
      reg->RegCloseKey(h);
    }
    std::vector<std::pair<pid_t, int>> children;
    const auto start = Clock::now();
    for (int p = 0; p < processes; ++p) {
      int fds[2];
      if (pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
      }
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        _exit(Writer(root, p, writes, fds[1]));
      }
      close(fds[1]);
      children.emplace_back(pid, fds[0]);
    }
    std::vector<uint32_t> all;
    long busy = 0;
    for (auto& [pid, fd] : children) {
      uint32_t b = 0, n = 0;
      if (ReadAll(fd, &b, sizeof b) && ReadAll(fd, &n, sizeof n)) {
        std::vector<uint32_t> m(n);
        if (ReadAll(fd, m.data(), n * sizeof(uint32_t))) all.insert(all.end(), m.begin(), m.end());
        busy += b;
      }
      close(fd);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::error_code ec;
    fs::remove_all(root, ec);
    if (all.empty()) {
      state.SkipWithError("no writer reported");
      return;
    }
    std::sort(all.begin(), all.end());
    worst.worstMs = std::max(worst.worstMs, all.back() / 1000.0);
    worst.p99Ms = std::max(worst.p99Ms, all[all.size() * 99 / 100] / 1000.0);
    worst.busy += busy;
    callsPerSecond = static_cast<double>(all.size()) / seconds;
  }
  state.counters["worst_ms"] = worst.worstMs;
  state.counters["p99_ms"] = worst.p99Ms;
  state.counters["busy"] = static_cast<double>(worst.busy);
  state.counters["calls_per_s"] = callsPerSecond;
}
BENCHMARK(BM_ProcessesWritingOneHive)
    ->Args({2, 1500})
    ->Args({6, 500})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The full integrity check of a hive with `values` values of 100 bytes, as run when the
// hive is opened.
void BM_HiveIntegrityCheck(benchmark::State& state) {
  const std::string root = TempRoot();
  {
    auto reg = os::MakeHiveRegistry(os::HiveRegistryOptions{root, std::chrono::seconds(5)});
    HKEY h = nullptr;
    reg->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, nullptr, 0,
                         KEY_ALL_ACCESS, nullptr, &h, nullptr);
    std::vector<BYTE> v(100, 0x5A);
    for (int i = 0; i < state.range(0); ++i) {
      const std::wstring name = L"PIN" + std::to_wstring(i);
      reg->RegSetValueExW(h, name.c_str(), 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size()));
    }
    reg->RegCloseKey(h);
  }
  const std::string hive = os::MachineHivePath(root);
  sqlite3* db = nullptr;
  sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &s, nullptr);
    benchmark::DoNotOptimize(sqlite3_step(s));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  state.counters["file_kib"] = static_cast<double>(fs::file_size(hive)) / 1024.0;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_HiveIntegrityCheck)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The opens of a hive file (not its journal) through SQLite's own system-call table.
using OpenCall = int (*)(const char*, int, int);
OpenCall g_realOpen = nullptr;
int CountingOpen(const char* path, int flags, int mode) {
  const size_t n = std::strlen(path);
  if (n >= 5 && std::strcmp(path + n - 5, ".hive") == 0) ++g_hiveOpens;
  return g_realOpen(path, flags, mode);
}
void CountHiveOpens() {
  if (g_realOpen != nullptr) return;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  g_realOpen = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
  vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&CountingOpen));
}

// One logon's configuration calls, in the provider's order: the switches of the provider's
// construction, the card family's path at detection, the automatic PIN as the PIN tile is
// selected and reset, user, domain and PIN after the card was read, the removal-policy value
// after the report (its activity count differs at every logon). state.range(0): 1 = a
// registry object of its own per logon (a new logon process each time), 0 = one for all.
void BM_LogonConfigurationCalls(benchmark::State& state) {
  const std::string root = TempRoot();
  ::setenv("VORNIK_SYSTEM_ROOT", root.c_str(), 1);
  CountHiveOpens();
  os::KeyFileProtection protection(root + "/protect", static_cast<uint32_t>(::geteuid()));
  os::DataProtection* previousProtection = os::SetProtection(&protection);
  const bool processPerLogon = state.range(0) == 1;
  auto make = [&] {
    return os::MakeHiveRegistry(os::HiveRegistryOptions{root, std::chrono::milliseconds(5000)});
  };
  std::unique_ptr<os::RegistryApi> registry = make();
  os::RegistryApi* previous = os::SetRegistry(registry.get());
  const wchar_t* key = vornik::kConfigKey;
  {
    vornik::CReader setup;
    const BYTE on = 1, path[] = {0x50, 0x00, 0x50, 0x01};
    setup.WriteToRegEx(key, REG_BINARY, &on, 1, L"Debug", false);
    setup.WriteToRegEx(key, REG_BINARY, &on, 1, L"OfferReset", false);
    setup.WriteToRegEx(key, REG_BINARY, path, 4, L"SICRYPT", false);
  }
  const BYTE atr[] = {0x3B, 0x9C, 0x96, 0x81, 0x31, 0xFE, 0x45};
  const char user[] = "demo", domain[] = "VORNIK";
  const BYTE pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  long logons = 0;
  const long syncs0 = g_syncs, opens0 = g_hiveOpens;
  for (auto _ : state) {
    if (processPerLogon) {
      state.PauseTiming();
      os::SetRegistry(nullptr);
      registry = make();
      os::SetRegistry(registry.get());
      state.ResumeTiming();
    }
    vornik::CReader reader;
    BYTE b[16];
    DWORD type = 0, length = 1;
    reader.ReadFromRegEx(key, &type, b, &length, L"Debug", false);
    length = 1;
    reader.ReadFromRegEx(key, &type, b, &length, L"OfferReset", false);
    length = 4;
    reader.ReadFromRegEx(key, &type, b, &length, L"StartWaitMs", false);
    reader.SetLastATR(atr, sizeof atr);
    reader.GetTypePath(1, b, &length);
    reader.GetAutoPIN(b, &length);
    reader.GetAutoPIN(b, &length);
    reader.WriteToRegEx(key, REG_BINARY, reinterpret_cast<const BYTE*>(user), 4, L"User", false);
    reader.WriteToRegEx(key, REG_BINARY, reinterpret_cast<const BYTE*>(domain), 6, L"Domain", false);
    reader.WriteToRegEx(key, REG_BINARY, pin, sizeof pin, L"0102030405060708", true);
    const BYTE policy[] = {'R', 0, 0, 0, 0, 0, static_cast<BYTE>(logons), static_cast<BYTE>(logons >> 8)};
    reader.WriteToRegEx(vornik::kRemovalPolicyKey, REG_BINARY, policy, sizeof policy, L"1", false);
    ++logons;
  }
  state.counters["hive_opens"] = static_cast<double>(g_hiveOpens - opens0) / static_cast<double>(logons);
  state.counters["syncs"] = static_cast<double>(g_syncs - syncs0) / static_cast<double>(logons);
  os::SetRegistry(previous);
  os::SetProtection(previousProtection);
  registry.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_LogonConfigurationCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
