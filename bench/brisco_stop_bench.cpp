// How long brisco's owners take to stop their background threads, on the in-process
// simulator: DisConnectCard of a connected card whose watch thread is blocked in its
// status-change wait, and KillThreadCardStatus of a reader status thread blocked the same
// way. Both cancel the thread's own context and wait for its end, so the time is one
// cancel wake-up plus the join, far below the bounds (1 s, 5 s) that only a hung resource
// manager reaches. Each iteration times one stop (manual time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "cardlib/cards/smart_card.h"
#include "cardlib/reader/reader.h"
#include "os/pcsc.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const wchar_t* kReader = L"Bench Reader 0";

struct Sim {
  Sim() {
    rm.AddReader(kReader);
    rm.InsertCard(kReader, std::make_shared<sim::ScriptedCard>(
                               sim::Hex("3B 9C 96 81 31 FE 45 80 57 53 49 43 52 59 50 54 82 90 00 92"),
                               std::vector<sim::ScriptStep>{}));
    previous = os::SetPcsc(&rm);
  }
  ~Sim() { os::SetPcsc(previous); }
  void WaitBlocked(size_t n) {
    while (rm.BlockedCalls() < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  sim::ResourceManager rm;
  os::PcscApi* previous = nullptr;
};

void BM_DisConnectCardStopsTheWatch(benchmark::State& state) {
  Sim sim;
  brisco::CSmartCard card;
  for (auto _ : state) {
    if (!card.ConnectCard(kReader, 0)) {
      state.SkipWithError("connect failed");
      break;
    }
    sim.WaitBlocked(1);
    const auto start = Clock::now();
    card.DisConnectCard();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_DisConnectCardStopsTheWatch)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_KillThreadCardStatusStopsTheStatusThread(benchmark::State& state) {
  Sim sim;
  brisco::CReader reader;
  reader.ListReaders();
  reader.m_iSelectedReader = 0;
  for (auto _ : state) {
    reader.StartThreadCardStatus();
    sim.WaitBlocked(1);
    const auto start = Clock::now();
    reader.KillThreadCardStatus();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_KillThreadCardStatusStopsTheStatusThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
