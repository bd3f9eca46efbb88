// The reader watch thread, idle and on a card insertion, on the in-process simulator and
// (when a private pcscd can run here) through pcsc-lite:
//   - BM_WatchThreadIdle_*: the thread watches two readers with no event for 10 s; the
//     counters give its status-change wake-ups and the process's CPU time over that span
//     (the main thread only sleeps), goal: 0 wake-ups and under 1 ms;
//   - BM_InsertionToNotification_*: from putting a card in (the simulator's InsertCard;
//     for pcscd the start of vornik-vicc, which includes starting that program and its
//     connection to the driver) until the provider's handler runs; median and p99.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/pcsc.h"
#include "platform/reader.h"
#include "sim/card.h"
#include "sim/resource_manager.h"
#include "tests/integration/pcscd_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// Forwards every call and counts the status-change calls that return.
class CountingPcsc : public os::PcscApi {
 public:
  explicit CountingPcsc(os::PcscApi& inner) : in_(inner) {}
  std::atomic<long> statusReturns{0};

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

double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

bool WaitNotifications(int n, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto until = Clock::now() + limit;
  while (g_notifications < n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Runs a watch thread on api, lets it settle, then measures 10 s of idleness.
void MeasureIdle(benchmark::State& state, os::PcscApi& api) {
  CountingPcsc counting(api);
  os::PcscApi* previous = os::SetPcsc(&counting);
  int provider = 0;
  for (auto _ : state) {
    vornik::CReader reader;
    reader.SetProviderHooks(Hooks());
    reader.SetProvider(reinterpret_cast<vornik::CSampleProvider*>(&provider));
    reader.StartWatchThread();
    if (!reader.WaitForStartEvent(15000)) {
      state.SkipWithError("no first scan");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the loop's first scan
    const long before = counting.statusReturns;
    const double cpuBefore = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["wakeups"] = static_cast<double>(counting.statusReturns - before);
    state.counters["cpu_ms"] = ProcessCpuMs() - cpuBefore;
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
BENCHMARK(BM_WatchThreadIdle_Simulator)->Iterations(1)->Unit(benchmark::kMillisecond);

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

void BM_WatchThreadIdle_Pcscd(benchmark::State& state) { MeasureIdle(state, os::PlatformPcsc()); }

void BM_InsertionToNotification_Pcscd(benchmark::State& state) {
  vornik::CReader reader;
  reader.SetProviderHooks(Hooks());
  int provider = 0;
  reader.SetProvider(reinterpret_cast<vornik::CSampleProvider*>(&provider));
  g_notifications = 0;
  reader.StartWatchThread();
  reader.WaitForStartEvent(15000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> micros;
  itest::Vicc vicc;
  for (auto _ : state) {
    const int seen = g_notifications;
    std::string error;
    const auto inserted = Clock::now();
    if (!vicc.Start(g_daemon->Port(0), {}, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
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
    vicc.Stop();
    WaitNotifications(seen + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  reader.EndWatchThread();
  Report(state, micros);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string why = itest::PrivatePcscd::Unavailable();
  itest::PrivatePcscd daemon;
  std::string error;
  if (!why.empty()) {
    std::fprintf(stderr, "pcscd backend not measured: %s\n", why.c_str());
  } else if (!daemon.Start(&error)) {
    std::fprintf(stderr, "pcscd backend not measured: %s\n", error.c_str());
  } else {
    g_daemon = &daemon;
    benchmark::RegisterBenchmark("BM_WatchThreadIdle_Pcscd", BM_WatchThreadIdle_Pcscd)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_InsertionToNotification_Pcscd",
                                 BM_InsertionToNotification_Pcscd)
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  daemon.Stop();
  std::error_code ignored;
  if (!itest::ProcessDirectory().empty()) std::filesystem::remove_all(itest::ProcessDirectory(), ignored);
  return 0;
}
