// How fast SCardCancel wakes a status-change wait blocked without time limit, as the
// logon screen's reader watch thread is ended: from the cancel call until the blocked
// call has returned SCARD_E_CANCELLED. Measured on the in-process simulator and, when a
// private pcscd can run here (root, pcscd and vsmartcard-vpcd installed), on pcsc-lite
// through os::PlatformPcsc(). Each iteration is one wake; the counters give its median
// and 99th percentile in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/pcscd_bench.h"
#include "os/pcsc.h"
#include "sim/card.h"
#include "sim/resource_manager.h"
#include "tests/integration/pcscd_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// A thread that, on each request, blocks in SCardGetStatusChangeW on one reader whose
// state it already knows, and notes when the call returns.
class Waiter {
 public:
  Waiter(os::PcscApi& api, SCARDCONTEXT ctx, std::wstring reader)
      : api_(api), ctx_(ctx), reader_(std::move(reader)) {
    SCARD_READERSTATEW rs{};
    rs.szReader = reader_.c_str();
    api_.SCardGetStatusChangeW(ctx_, 0, &rs, 1);
    known_ = rs.dwEventState & ~SCARD_STATE_CHANGED;
    thread_ = std::thread([this] { Loop(); });
  }
  ~Waiter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    go_ = true;
    done_ = false;
    cv_.notify_all();
  }
  // Waits for the blocked call to return; its status and the time it returned.
  LONG Finish(Clock::time_point* woke) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    *woke = woke_;
    return result_;
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return go_ || quit_; });
        if (quit_) return;
        go_ = false;
      }
      SCARD_READERSTATEW rs{};
      rs.szReader = reader_.c_str();
      rs.dwCurrentState = known_;
      // A time limit only so that a lost cancel shows as an error instead of a hang.
      const LONG rv = api_.SCardGetStatusChangeW(ctx_, 5000, &rs, 1);
      const auto woke = Clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      result_ = rv;
      woke_ = woke;
      done_ = true;
      cv_.notify_all();
    }
  }

  os::PcscApi& api_;
  SCARDCONTEXT ctx_;
  std::wstring reader_;
  DWORD known_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false, done_ = false, quit_ = false;
  LONG result_ = 0;
  Clock::time_point woke_;
};

template <typename WaitBlocked>
void MeasureCancel(benchmark::State& state, os::PcscApi& api, const std::wstring& reader,
                   WaitBlocked waitBlocked) {
  SCARDCONTEXT ctx = 0;
  if (api.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
    state.SkipWithError("no context");
    return;
  }
  std::vector<double> micros;
  {
    Waiter waiter(api, ctx, reader);
    for (auto _ : state) {
      waiter.Start();
      waitBlocked();
      const auto cancelled = Clock::now();
      api.SCardCancel(ctx);
      Clock::time_point woke;
      const LONG rv = waiter.Finish(&woke);
      if (rv != SCARD_E_CANCELLED) {
        state.SkipWithError("the wait did not end with SCARD_E_CANCELLED");
        break;
      }
      const double seconds = std::chrono::duration<double>(woke - cancelled).count();
      state.SetIterationTime(seconds);
      micros.push_back(seconds * 1e6);
    }
  }
  api.SCardReleaseContext(ctx);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_CancelWakesWait_Simulator(benchmark::State& state) {
  sim::ResourceManager rm;
  const std::wstring reader = L"Bench Reader 00 00";
  rm.AddReader(reader);
  rm.InsertCard(reader, std::shared_ptr<sim::Card>(sim::MakeCard("sicrypt")));
  MeasureCancel(state, rm, reader, [&rm] {
    while (rm.BlockedCalls() == 0) std::this_thread::yield();
  });
}
BENCHMARK(BM_CancelWakesWait_Simulator)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

itest::PrivatePcscd* g_daemon = nullptr;

void BM_CancelWakesWait_Pcscd(benchmark::State& state) {
  // The daemon's wait must be registered before the cancel, or pcsc-lite drops the
  // cancel: the call is given time to reach the daemon first (not measured).
  MeasureCancel(state, os::PlatformPcsc(), g_daemon->ReaderName(1),
                [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
}

}  // namespace

int main(int argc, char** argv) {
  return bench::MainWithPcscd(argc, argv, "pcscd backend", [](itest::PrivatePcscd& daemon) {
    g_daemon = &daemon;
    benchmark::RegisterBenchmark("BM_CancelWakesWait_Pcscd", BM_CancelWakesWait_Pcscd)
        ->UseManualTime()
        ->Iterations(200)
        ->Unit(benchmark::kMicrosecond);
  });
}
