// The reader watch thread, idle and on a card insertion, on the in-process simulator and
// (when a private pcscd can run here) through pcsc-lite:
//   - BM_WatchThreadIdle_*: the thread watches two readers with no event for 60 s (one
//     whole renewal period of the pcsc-lite backend's endless wait, which is passed to
//     pcscd in one-minute calls after a first short one: a shorter window that starts in
//     the first call sees no renewal at all); the counters give the thread's own wake-ups (its voluntary context switches, from
//     /proc/self/task/TID/status), its CPU time and the returns of its status-change
//     calls; for pcscd also the daemon's CPU time over the same span beside its CPU time
//     over 20 s with no client at all (pcscd_ratio = beside the watcher / alone). Goals:
//     at most 1 wake-up per 10 s, pcscd_ratio at most 1.10;
//   - BM_InsertionToNotification_*: from the card's arrival (the simulator's InsertCard;
//     for pcscd the moment pcscd tells a bare pcsc-lite client waiting on the reader, so
//     that neither vornik-vicc's start nor pcscd's polling of the driver is counted) until
//     the provider's handler runs; median and p99.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_pcsclite.h"
#include "bench/pcscd_bench.h"
#include "os/pcsc.h"
#include "platform/reader.h"
#include "sim/card.h"
#include "sim/resource_manager.h"
#include "tests/integration/pcscd_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// Forwards every call, counts the status-change calls that return and notes the thread
// that waits without a time limit (the watch thread).
class CountingPcsc : public os::PcscApi {
 public:
  explicit CountingPcsc(os::PcscApi& inner) : in_(inner) {}
  std::atomic<long> statusReturns{0};
  std::atomic<pid_t> waiter{0};

  LONG SCardEstablishContext(DWORD a, LPCVOID b, LPCVOID c, LPSCARDCONTEXT d) override {
    return in_.SCardEstablishContext(a, b, c, d);
  }
  LONG SCardReleaseContext(SCARDCONTEXT a) override { return in_.SCardReleaseContext(a); }
  LONG SCardCancel(SCARDCONTEXT a) override { return in_.SCardCancel(a); }
  LONG SCardFreeMemory(SCARDCONTEXT a, LPCVOID b) override { return in_.SCardFreeMemory(a, b); }
  LONG SCardListReadersW(SCARDCONTEXT a, LPCWSTR b, LPWSTR c, LPDWORD d) override {
    return in_.SCardListReadersW(a, b, c, d);
  }
  LONG SCardGetStatusChangeW(SCARDCONTEXT a, DWORD b, LPSCARD_READERSTATEW c, DWORD d) override {
    if (b == INFINITE) waiter = static_cast<pid_t>(::syscall(SYS_gettid));
    const LONG rv = in_.SCardGetStatusChangeW(a, b, c, d);
    ++statusReturns;
    return rv;
  }
  LONG SCardConnectW(SCARDCONTEXT a, LPCWSTR b, DWORD c, DWORD d, LPSCARDHANDLE e,
                     LPDWORD f) override {
    return in_.SCardConnectW(a, b, c, d, e, f);
  }
  LONG SCardReconnect(SCARDHANDLE a, DWORD b, DWORD c, DWORD d, LPDWORD e) override {
    return in_.SCardReconnect(a, b, c, d, e);
  }
  LONG SCardDisconnect(SCARDHANDLE a, DWORD b) override { return in_.SCardDisconnect(a, b); }
  LONG SCardBeginTransaction(SCARDHANDLE a) override { return in_.SCardBeginTransaction(a); }
  LONG SCardEndTransaction(SCARDHANDLE a, DWORD b) override { return in_.SCardEndTransaction(a, b); }
  LONG SCardStatusW(SCARDHANDLE a, LPWSTR b, LPDWORD c, LPDWORD d, LPDWORD e, LPBYTE f,
                    LPDWORD g) override {
    return in_.SCardStatusW(a, b, c, d, e, f, g);
  }
  LONG SCardTransmit(SCARDHANDLE a, const SCARD_IO_REQUEST* b, LPCBYTE c, DWORD d,
                     SCARD_IO_REQUEST* e, LPBYTE f, LPDWORD g) override {
    return in_.SCardTransmit(a, b, c, d, e, f, g);
  }
  LONG SCardGetAttrib(SCARDHANDLE a, DWORD b, LPBYTE c, LPDWORD d) override {
    return in_.SCardGetAttrib(a, b, c, d);
  }
  LONG SCardControl(SCARDHANDLE a, DWORD b, LPCVOID c, DWORD d, LPVOID e, DWORD f,
                    LPDWORD g) override {
    return in_.SCardControl(a, b, c, d, e, f, g);
  }
  LONG SCardListCardsW(SCARDCONTEXT a, LPCBYTE b, const GUID* c, DWORD d, LPWSTR e,
                       LPDWORD f) override {
    return in_.SCardListCardsW(a, b, c, d, e, f);
  }
  LONG SCardLocateCardsW(SCARDCONTEXT a, LPCWSTR b, LPSCARD_READERSTATEW c, DWORD d) override {
    return in_.SCardLocateCardsW(a, b, c, d);
  }

 private:
  os::PcscApi& in_;
};

std::atomic<int> g_notifications{0};
std::atomic<int64_t> g_notifiedNs{0};

vornik::ProviderHooks Hooks() {
  vornik::ProviderHooks h;
  h.OnConnectStatusChanged = [](vornik::CSampleProvider*) {
    g_notifiedNs = Clock::now().time_since_epoch().count();
    ++g_notifications;
  };
  return h;
}

// A thread's voluntary context switches (each one a wait that ended: a wake-up) and its
// time on a processor.
struct TaskUse {
  long wakeups = 0;
  double cpuMs = 0;
};

TaskUse ReadTask(const std::string& taskDir) {
  TaskUse u;
  std::ifstream status(taskDir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakeups = std::stol(line.substr(24));
  }
  // schedstat: nanoseconds on a processor, nanoseconds waiting to run, time slices.
  std::ifstream sched(taskDir + "/schedstat");
  unsigned long long ns = 0;
  if (sched >> ns) u.cpuMs = static_cast<double>(ns) / 1e6;
  return u;
}

// All threads of a process.
TaskUse ReadProcess(pid_t pid) {
  TaskUse total;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return total;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const TaskUse t = ReadTask(dir + "/" + e->d_name);
    total.wakeups += t.wakeups;
    total.cpuMs += t.cpuMs;
  }
  ::closedir(d);
  return total;
}

// One renewal period of an endless wait through pcsc-lite (os/pcsclite_backend_linux.cpp).
constexpr auto kIdleSpan = std::chrono::seconds(60);

bool WaitNotifications(int n, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto until = Clock::now() + limit;
  while (g_notifications < n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Runs a watch thread on api, lets it settle, then measures kIdleSpan of idleness; with
// daemon, pcscd's own CPU time alone (before the watcher starts) and beside it.
void MeasureIdle(benchmark::State& state, os::PcscApi& api, pid_t daemon = -1) {
  CountingPcsc counting(api);
  os::PcscApi* previous = os::SetPcsc(&counting);
  int provider = 0;
  for (auto _ : state) {
    double daemonAloneMs = 0;
    if (daemon > 0) {
      const TaskUse before = ReadProcess(daemon);
      std::this_thread::sleep_for(kIdleSpan);
      daemonAloneMs = ReadProcess(daemon).cpuMs - before.cpuMs;
    }
    vornik::CReader reader;
    reader.SetProviderHooks(Hooks());
    reader.SetProvider(reinterpret_cast<vornik::CSampleProvider*>(&provider));
    reader.StartWatchThread();
    if (!reader.WaitForStartEvent(15000)) {
      state.SkipWithError("no first scan");
      break;
    }
    // The loop's first scan and the first, short wait of the pcsc-lite backend.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t tid = counting.waiter;
    if (tid == 0) {
      state.SkipWithError("the watch thread does not wait");
      break;
    }
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const long returns = counting.statusReturns;
    const TaskUse thread = ReadTask(task);
    const TaskUse daemonBefore = daemon > 0 ? ReadProcess(daemon) : TaskUse{};
    std::this_thread::sleep_for(kIdleSpan);
    const TaskUse threadAfter = ReadTask(task);
    const double seconds = std::chrono::duration<double>(kIdleSpan).count();
    state.counters["wakeups_per_10s"] =
        static_cast<double>(threadAfter.wakeups - thread.wakeups) * 10 / seconds;
    state.counters["thread_cpu_ms"] = threadAfter.cpuMs - thread.cpuMs;
    state.counters["status_returns"] = static_cast<double>(counting.statusReturns - returns);
    if (daemon > 0) {
      const double beside = ReadProcess(daemon).cpuMs - daemonBefore.cpuMs;
      state.counters["pcscd_alone_ms"] = daemonAloneMs;
      state.counters["pcscd_beside_ms"] = beside;
      state.counters["pcscd_ratio"] = daemonAloneMs > 0 ? beside / daemonAloneMs : 0;
    }
    reader.EndWatchThread();
  }
  os::SetPcsc(previous);
}

void Report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

class PlainCard : public sim::Card {
 public:
  sim::Bytes Atr() const override { return {0x3B, 0x02, 0x14, 0x50}; }
  sim::Bytes Transmit(const sim::Bytes&) override { return {0x90, 0x00}; }
  void Reset() override {}
};

void BM_WatchThreadIdle_Simulator(benchmark::State& state) {
  sim::ResourceManager rm;
  rm.AddReader(L"Bench Reader 00 00");
  rm.AddReader(L"Bench Reader 00 01");
  MeasureIdle(state, rm);
}
// One whole renewal period is one run (repeating it would take minutes for no new figure).
BENCHMARK(BM_WatchThreadIdle_Simulator)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

void BM_InsertionToNotification_Simulator(benchmark::State& state) {
  sim::ResourceManager rm;
  const std::wstring name = L"Bench Reader 00 00";
  rm.AddReader(name);
  os::PcscApi* previous = os::SetPcsc(&rm);
  vornik::CReader reader;
  reader.SetProviderHooks(Hooks());
  int provider = 0;
  reader.SetProvider(reinterpret_cast<vornik::CSampleProvider*>(&provider));
  g_notifications = 0;
  reader.StartWatchThread();
  reader.WaitForStartEvent(15000);
  std::vector<double> micros;
  for (auto _ : state) {
    while (rm.BlockedCalls() == 0) std::this_thread::yield();
    const int seen = g_notifications;
    const auto inserted = Clock::now();
    rm.InsertCard(name, std::make_shared<PlainCard>());
    if (!WaitNotifications(seen + 1)) {
      state.SkipWithError("no notification");
      break;
    }
    const double us =
        std::chrono::duration<double, std::micro>(Clock::duration(g_notifiedNs.load()) -
                                                  inserted.time_since_epoch())
            .count();
    state.SetIterationTime(us / 1e6);
    micros.push_back(us);
    while (rm.BlockedCalls() == 0) std::this_thread::yield();
    rm.RemoveCard(name);
    WaitNotifications(seen + 2);
  }
  reader.EndWatchThread();
  os::SetPcsc(previous);
  Report(state, micros);
}
BENCHMARK(BM_InsertionToNotification_Simulator)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

itest::PrivatePcscd* g_daemon = nullptr;

void BM_WatchThreadIdle_Pcscd(benchmark::State& state) {
  MeasureIdle(state, os::PlatformPcsc(), g_daemon->Pid());
}

void BM_InsertionToNotification_Pcscd(benchmark::State& state) {
  const bench::Lite* lite = bench::Lite::Get();
  if (lite == nullptr) {
    state.SkipWithError("libpcsclite.so.1 not loadable");
    return;
  }
  vornik::CReader reader;
  reader.SetProviderHooks(Hooks());
  int provider = 0;
  reader.SetProvider(reinterpret_cast<vornik::CSampleProvider*>(&provider));
  g_notifications = 0;
  reader.StartWatchThread();
  reader.WaitForStartEvent(15000);
  const std::string name = os::WideToMultiByte(CP_UTF8, g_daemon->ReaderName(0));
  std::vector<double> micros;
  itest::Vicc vicc;
  for (auto _ : state) {
    if (!bench::WaitEmpty(*lite, name)) {
      state.SkipWithError("the reader does not become empty");
      break;
    }
    const int seen = g_notifications;
    std::string error;
    Clock::time_point noticed;
    {
      bench::PresenceWatch watch(*lite, name);
      if (!vicc.Start(g_daemon->Port(0), {}, &error)) {
        state.SkipWithError(error.c_str());
        break;
      }
      if (!WaitNotifications(seen + 1)) {
        state.SkipWithError("no notification");
        break;
      }
      while (watch.Noticed() == Clock::time_point()) std::this_thread::yield();
      noticed = watch.Noticed();
    }
    const double us =
        std::chrono::duration<double, std::micro>(Clock::duration(g_notifiedNs.load()) -
                                                  noticed.time_since_epoch())
            .count();
    state.SetIterationTime(std::max(us, 0.0) / 1e6);
    micros.push_back(us);
    vicc.Stop();
    WaitNotifications(seen + 2);
  }
  reader.EndWatchThread();
  Report(state, micros);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::MainWithPcscd(argc, argv, "pcscd backend", [](itest::PrivatePcscd& daemon) {
    g_daemon = &daemon;
    benchmark::RegisterBenchmark("BM_WatchThreadIdle_Pcscd", BM_WatchThreadIdle_Pcscd)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_InsertionToNotification_Pcscd",
                                 BM_InsertionToNotification_Pcscd)
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
  });
}
