// The APDUs of each card family's logon read, on its emulator in the in-process resource
// manager: detection (a short-lived session and the family's object), the identifier, the
// PIN check and the credential read, as the provider and the PIN tile run them. The
// counters give the APDUs sent per logon beside the count of the family's documented
// sequence; a difference means commands beyond (or missing from) that sequence.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "card/desfire_card.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/sicrypt_card.h"
#include "os/pcsc.h"
#include "os/registry.h"
#include "platform/reader.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/resource_manager.h"
#include "sim/sicrypt_card.h"

namespace {

// Counts the commands that reach the emulator.
class CountingCard : public sim::Card {
 public:
  explicit CountingCard(std::shared_ptr<sim::Card> inner) : inner_(std::move(inner)) {}
  sim::Bytes Atr() const override { return inner_->Atr(); }
  sim::Bytes Transmit(const sim::Bytes& apdu) override {
    ++count;
    return inner_->Transmit(apdu);
  }
  void Reset() override { inner_->Reset(); }
  std::atomic<long> count{0};

 private:
  std::shared_ptr<sim::Card> inner_;
};

struct BenchFamily {
  BYTE type;
  const wchar_t* pathName;
  sim::Bytes path;
  std::string pin;
  // identifier 2|1|1|3, check 6|6|8|7, read 2|4|4|1 (the families' command sequences)
  int expected;
  std::function<std::shared_ptr<sim::Card>()> make;
  std::function<std::unique_ptr<vornik::CSmartCard>()> object;
};

void SetPath(const wchar_t* name, const sim::Bytes& value) {
  HKEY key = nullptr;
  os::Registry().RegCreateKeyExW(HKEY_LOCAL_MACHINE, vornik::kConfigKey, 0, nullptr, 0, KEY_WRITE,
                                 nullptr, &key, nullptr);
  os::Registry().RegSetValueExW(key, name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
  os::Registry().RegCloseKey(key);
}

void LogonRead(benchmark::State& state, const BenchFamily& f) {
  const std::string root = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/vornik-card-bench-" + std::to_string(::getpid());
  os::HiveRegistryOptions options;
  options.systemRoot = root;
  auto registry = os::MakeHiveRegistry(options);
  os::RegistryApi* previousRegistry = os::SetRegistry(registry.get());
  sim::ResourceManager rm;
  os::PcscApi* previousPcsc = os::SetPcsc(&rm);
  const wchar_t reader[] = L"Bench Reader 00 00";
  rm.AddReader(reader);
  auto counting = std::make_shared<CountingCard>(f.make());
  rm.InsertCard(reader, counting);
  SetPath(f.pathName, f.path);
  vornik::CReader context;

  const auto open = [&] {
    vornik::CSmartCard probe(&context);
    probe.ConnectCard(reader, false);
    probe.DetermineCardType();
    probe.DisConnectCard();
    auto card = f.object();
    card->pReader = &context;
    card->ConnectCard(reader, false);
    card->DetermineCardType();
    card->GetCID();
    card->SetPIN(reinterpret_cast<const BYTE*>(f.pin.data()), static_cast<int>(f.pin.size()));
    return card;
  };
  {
    auto card = open();
    card->CheckPINandState();
    std::strcpy(card->sUserName, "benchuser");
    std::strcpy(card->sPassword, "benchpassword");
    card->EnrollCard();
    card->DisConnectCardReset();
  }
  long apdus = 0, logons = 0;
  bool ok = true;
  for (auto _ : state) {
    const long before = counting->count;
    auto card = open();
    ok = ok && card->CheckPINandState() == 1 && card->ReadCredentials() == 1;
    apdus += counting->count - before;
    ++logons;
    card->DisConnectCardReset();
  }
  if (!ok) state.SkipWithError("logon read failed");
  state.counters["apdus"] = static_cast<double>(apdus) / static_cast<double>(logons);
  state.counters["expected"] = f.expected;
  os::SetPcsc(previousPcsc);
  os::SetRegistry(previousRegistry);
  registry.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

const BenchFamily kSicrypt{vornik::kCardTypeSicrypt, L"SICRYPT", sim::kSicryptCredentialPath, "12345678", 10,
                           [] { return std::make_shared<sim::SicryptCard>(); },
                           [] { return std::make_unique<vornik::CSicryptCard>(); }};
const BenchFamily kMifare{vornik::kCardTypeMifare, L"MIFARE", {0x00, 0x04}, "123456", 11,
                          [] { return std::make_shared<sim::MifareClassicCard>(); },
                          [] { return std::make_unique<vornik::CMifareCard>(); }};
const BenchFamily kDesfire{vornik::kCardTypeDesfire, L"DESfire", sim::DesfireCard::kDefaultAid, "12345678", 13,
                           [] { return std::make_shared<sim::DesfireCard>(); },
                           [] { return std::make_unique<vornik::CDESfireCard>(); }};
const BenchFamily kQvba{vornik::kCardTypeQvba, L"JCOP", {}, "12345678", 11,
                        [] { return std::make_shared<sim::JcopCard>(); },
                        [] { return std::make_unique<vornik::CQVBACard>(); }};

void BM_LogonRead_Sicrypt(benchmark::State& s) { LogonRead(s, kSicrypt); }
void BM_LogonRead_Mifare(benchmark::State& s) { LogonRead(s, kMifare); }
void BM_LogonRead_Desfire(benchmark::State& s) { LogonRead(s, kDesfire); }
void BM_LogonRead_Qvba(benchmark::State& s) { LogonRead(s, kQvba); }
BENCHMARK(BM_LogonRead_Sicrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogonRead_Mifare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogonRead_Desfire)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogonRead_Qvba)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
