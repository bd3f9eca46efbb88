// The logon host with libvornik.so on the in-process simulator, per card family on a
// zero-latency emulated card: the time from the card's insertion to the PIN tile on the
// screen, the time from submit to ReportResult, and the APDUs of one logon (insertion to
// result) beside the count of the family's documented command sequences.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/logonui/accounts.h"
#include "apps/logonui/session.h"
#include "apps/logonui/trace.h"
#include "sim/card.h"
#include "sim/resource_manager.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Family {
  const char* name;
  // Detection and identifier, PIN check, record read, as the card sequences give them:
  // identifier 2|1|1|3, check 6|6|8|7, read 2|4|4|1 (SICRYPT, MIFARE, DESfire, QVBA).
  int documented;
};

logonui::Session* TheSession(std::string* accountsPath) {
  static logonui::Session* session = nullptr;
  static std::string accounts;
  if (session != nullptr) {
    *accountsPath = accounts;
    return session;
  }
  std::string dir = "/tmp/vornik-logonui-bench-" + std::to_string(getpid());
  std::string cmd = "mkdir -p " + dir;
  if (std::system(cmd.c_str()) != 0) return nullptr;
  accounts = dir + "/accounts";
  FILE* f = std::fopen(accounts.c_str(), "w");
  // SHA-512 crypt at its least cost: the account check stands in for Windows' LSA, and
  // its share (authority_ms) is kept small so that the provider's and the host's show.
  std::string line =
      "demo:VORNIK:" + logonui::HashPassword(logonui::SecretString("pw"), "$6$", 1000) + "\n";
  std::fputs(line.c_str(), f);
  std::fclose(f);
  logonui::SessionOptions o;
  o.library = VORNIK_LIBRARY_PATH;
  o.accounts = accounts;
  o.sim = true;
  o.systemRoot = dir + "/root";
  session = new logonui::Session(std::move(o));
  std::string error;
  if (!session->Prepare(&error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return nullptr;
  }
  *accountsPath = accounts;
  return session;
}

bool WaitFor(logonui::Host& host, const wchar_t* text) {
  auto deadline = clock_type::now() + std::chrono::seconds(5);
  while (clock_type::now() < deadline) {
    host.Pump();
    if (host.ScreenText().find(text) != std::wstring::npos) return true;
    host.WaitAndPump(std::chrono::milliseconds(1));
  }
  return false;
}

void BM_Logon(benchmark::State& state, Family family) {
  std::string accounts;
  logonui::Session* session = TheSession(&accounts);
  if (session == nullptr) {
    state.SkipWithError("no session");
    return;
  }
  std::string error;
  auto card = std::shared_ptr<sim::Card>(logonui::MakeEmulatedCard(
      family.name, true, "VORNIK", "demo", logonui::SecretString("pw"), &error));
  if (!card) {
    state.SkipWithError(error.c_str());
    return;
  }
  sim::ResourceManager& rm = *session->Simulator();
  const std::wstring reader = L"Vornik Virtual Reader 0";
  const std::wstring pin = logonui::FromUtf8(logonui::DefaultPin(family.name));
  double toTile = 0;
  double toReport = 0;
  double inSerialization = 0;
  double inAuthority = 0;
  double apdus = 0;
  int64_t n = 0;
  for (auto _ : state) {
    logonui::Host& host = *session->GetHost();
    if (!host.Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    session->GetTracer()->ResetCount();
    auto inserted = clock_type::now();
    rm.InsertCard(reader, card);
    if (!WaitFor(host, L"Please enter your PIN!")) {
      state.SkipWithError("no PIN tile");
      return;
    }
    auto tile = host.LastEnumeration();
    host.TypeText(pin);
    auto submitted = clock_type::now();
    host.Enter();
    auto reported = host.LastReport();
    if (!host.LoggedOn()) {
      state.SkipWithError("no logon");
      return;
    }
    apdus += static_cast<double>(session->GetTracer()->Apdus());
    toTile += std::chrono::duration<double, std::milli>(tile - inserted).count();
    toReport += std::chrono::duration<double, std::milli>(reported - submitted).count();
    inSerialization +=
        std::chrono::duration<double, std::milli>(host.LastSerialization() - submitted).count();
    inAuthority += std::chrono::duration<double, std::milli>(host.LastCheck() -
                                                             host.LastSerialization())
                       .count();
    ++n;
    state.SetIterationTime(std::chrono::duration<double>(tile - inserted).count());
    host.Stop();
    rm.RemoveCard(reader);
    host.Pump();
  }
  state.counters["insert_to_tile_ms"] = toTile / static_cast<double>(n);
  state.counters["submit_to_report_ms"] = toReport / static_cast<double>(n);
  state.counters["get_serialization_ms"] = inSerialization / static_cast<double>(n);
  state.counters["authority_ms"] = inAuthority / static_cast<double>(n);
  state.counters["apdus_per_logon"] = apdus / static_cast<double>(n);
  state.counters["apdus_documented"] = family.documented;
}

BENCHMARK_CAPTURE(BM_Logon, sicrypt, Family{"sicrypt", 10})->UseManualTime()->Iterations(20);
BENCHMARK_CAPTURE(BM_Logon, mifare, Family{"mifare", 11})->UseManualTime()->Iterations(20);
BENCHMARK_CAPTURE(BM_Logon, desfire, Family{"desfire", 13})->UseManualTime()->Iterations(20);
BENCHMARK_CAPTURE(BM_Logon, qvba, Family{"qvba", 11})->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
