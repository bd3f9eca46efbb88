// The logon host with libvornik.so, per card family:
//   - BM_Logon/*: on the in-process simulator with a zero-latency emulated card: the time
//     from the card's insertion to the PIN tile on the screen, the time from submit to
//     ReportResult, and the APDUs of one logon (insertion to result) beside the count of
//     the family's documented command sequences;
//   - BM_LogonPcscd/* (when a private pcscd can run here): through pcscd and vornik-vicc,
//     medians over the runs of one bench run, side by side:
//       ready_to_tile_ms   pcscd's own notice of the card (a bare pcsc-lite client waiting
//                          on the reader) to the PIN tile on the screen;
//       submit_to_report_ms  submit to the return of ReportResult (get_serialization_ms
//                          and report_result_ms: the two calls' own spans);
//       pause_ms, authority_ms, pcsc_ms, durable_write_ms  in that span, each measured on
//                          the host's thread: the provider's pause after ending the watch
//                          thread (its Sleep), the account check, the PC/SC calls (time in
//                          pcscd and the card) and the registry's fdatasync/fsync;
//       provider_ms        what is left: the provider's own time (goal: under 2.5 ms);
//       first_provider_ms, first_pause_ms, first_durable_write_ms  the same on the first
//                          logon of a fresh process (this program run again for one
//                          logon, five times), as LogonUI meets it; first_to_warm is
//                          first_provider_ms / provider_ms (goal: at most 1.2);
//       apdus, replay_ms   the logon's APDUs (insertion to result), and the time a bare
//                          pcsc-lite client takes to send them again (connect, transmit
//                          each, disconnect); every answer must equal the logon's, or the
//                          bench fails (a DESFire authentication is computed anew);
//       apdu_ms            one APDU's round trip through pcscd (the logon's first command,
//                          sent again by that client).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/logonui/accounts.h"
#include "apps/logonui/adapters.h"
#include "apps/logonui/host.h"
#include "apps/logonui/library.h"
#include "apps/logonui/session.h"
#include "apps/logonui/trace.h"
#include "bench/bare_pcsclite.h"
#include "bench/pcscd_bench.h"
#include "os/pcsc_tap/pcsc_tap.h"
#include "sim/card.h"
#include "sim/resource_manager.h"
#include "tests/integration/pcscd_harness.h"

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
  o.trace = std::getenv("VORNIK_BENCH_TRACE") != nullptr;  // the provider's log in root/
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

// ---- through pcscd


using bench::kLiteReset;
using bench::kLiteShared;
using bench::kLiteT0orT1;
using bench::Lite;
using bench::PresenceWatch;
using bench::WaitEmpty;
static_assert(sizeof(bench::LiteReaderState) == sizeof(os::lite::ReaderState));

// The provider's calls passed on to pcsc-lite, timed: the time the host's thread spends in
// them, and every command it sends.
class TimingBackend final : public os::tap::Backend {
 public:
  explicit TimingBackend(const Lite& lite) : l_(lite) {}

  void Begin(std::thread::id host) {
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = host;
    hostNs_ = 0;
    commands_.clear();
    answers_.clear();
  }
  double HostMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<double>(hostNs_) / 1e6;
  }
  void ResetHostTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    hostNs_ = 0;
  }
  std::vector<std::vector<unsigned char>> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  // The answers to Commands(), one each (empty when the call failed).
  std::vector<std::vector<unsigned char>> Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

  long EstablishContext(unsigned long scope, long* c) override {
    return Timed([&] { return l_.EstablishContext(scope, nullptr, nullptr, c); });
  }
  long ReleaseContext(long c) override { return Timed([&] { return l_.ReleaseContext(c); }); }
  long IsValidContext(long c) override { return Timed([&] { return l_.IsValidContext(c); }); }
  long Cancel(long c) override { return Timed([&] { return l_.Cancel(c); }); }
  long ListReaders(long c, const char* g, char* r, unsigned long* n) override {
    return Timed([&] { return l_.ListReaders(c, g, r, n); });
  }
  long FreeMemory(long c, const void* m) override {
    return Timed([&] { return l_.FreeMemory(c, m); });
  }
  long GetStatusChange(long c, unsigned long t, os::lite::ReaderState* s,
                       unsigned long n) override {
    return Timed([&] {
      return l_.GetStatusChange(c, t, reinterpret_cast<bench::LiteReaderState*>(s), n);
    });
  }
  long Connect(long c, const char* r, unsigned long m, unsigned long p, long* card,
               unsigned long* a) override {
    return Timed([&] { return l_.Connect(c, r, m, p, card, a); });
  }
  long Reconnect(long card, unsigned long m, unsigned long p, unsigned long i,
                 unsigned long* a) override {
    return Timed([&] { return l_.Reconnect(card, m, p, i, a); });
  }
  long Disconnect(long card, unsigned long d) override {
    return Timed([&] { return l_.Disconnect(card, d); });
  }
  long BeginTransaction(long card) override {
    return Timed([&] { return l_.BeginTransaction(card); });
  }
  long EndTransaction(long card, unsigned long d) override {
    return Timed([&] { return l_.EndTransaction(card, d); });
  }
  long Status(long card, char* names, unsigned long* nl, unsigned long* st, unsigned long* p,
              unsigned char* atr, unsigned long* al) override {
    return Timed([&] { return l_.Status(card, names, nl, st, p, atr, al); });
  }
  long Transmit(long card, unsigned long sendProtocol, const unsigned char* send,
                unsigned long sendLength, unsigned long* recvProtocol, unsigned char* recv,
                unsigned long* recvLength) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.emplace_back(send, send + sendLength);
    }
    Lite::IoRequest pci{sendProtocol, sizeof(Lite::IoRequest)};
    Lite::IoRequest out{0, sizeof(Lite::IoRequest)};
    const long rv = Timed([&] {
      return l_.Transmit(card, &pci, send, sendLength, recvProtocol != nullptr ? &out : nullptr,
                         recv, recvLength);
    });
    if (recvProtocol != nullptr) *recvProtocol = out.protocol;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rv == 0 && recvLength != nullptr) {
        answers_.emplace_back(recv, recv + *recvLength);
      } else {
        answers_.emplace_back();
      }
    }
    return rv;
  }
  long GetAttrib(long card, unsigned long id, unsigned char* v, unsigned long* n) override {
    return Timed([&] { return l_.GetAttrib(card, id, v, n); });
  }
  long Control(long card, unsigned long code, const void* in, unsigned long inLength, void* out,
               unsigned long outLength, unsigned long* returned) override {
    return Timed([&] { return l_.Control(card, code, in, inLength, out, outLength, returned); });
  }

 private:
  template <class F>
  long Timed(F call) {
    const auto start = clock_type::now();
    const long rv = call();
    if (std::this_thread::get_id() == host_) {
      std::lock_guard<std::mutex> lock(mutex_);
      hostNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start)
                     .count();
    }
    return rv;
  }

  const Lite& l_;
  std::mutex mutex_;
  std::atomic<std::thread::id> host_{};
  long long hostNs_ = 0;
  std::vector<std::vector<unsigned char>> commands_;
  std::vector<std::vector<unsigned char>> answers_;
};

using Bytes = std::vector<unsigned char>;

// AES-128-CBC of whole blocks under key from iv (OpenSSL, independent of the provider's AES).
Bytes AesCbc(bool encrypt, const unsigned char key[16], const unsigned char iv[16],
             const Bytes& in) {
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

Bytes RotateLeft(const Bytes& b) {
  Bytes r(b.begin() + 1, b.end());
  r.push_back(b.front());
  return r;
}

// Sends a logon's commands again through a connection of a bare pcsc-lite client and checks
// every answer against the logon's. A DESFire AES authentication (AA, then AF with the
// host's token) cannot be sent as recorded: the card's challenge is new each time, so the
// token is computed anew under the PIN's key (the PIN's bytes, zero-filled to 8, twice),
// and the card's proof is checked by deciphering it. The milliseconds from connect to
// disconnect; negative with *error when a call fails or an answer differs.
double Replay(const Lite& l, const std::string& reader, const std::vector<Bytes>& commands,
              const std::vector<Bytes>& answers, const std::string& pin, std::string* error) {
  long context = 0;
  if (l.EstablishContext(2, nullptr, nullptr, &context) != 0) {
    *error = "replay: no context";
    return -1;
  }
  unsigned char key[16] = {};
  std::memcpy(key, pin.data(), std::min<size_t>(pin.size(), 8));
  std::memcpy(key + 8, key, 8);
  const auto start = clock_type::now();
  long card = 0;
  unsigned long protocol = 0;
  if (l.Connect(context, reader.c_str(), kLiteShared, kLiteT0orT1, &card, &protocol) != 0) {
    l.ReleaseContext(context);
    *error = "replay: no connection";
    return -1;
  }
  Lite::IoRequest pci{protocol, sizeof(Lite::IoRequest)};
  Bytes challenge, rndA;  // the live E(RndB) and our RndA of an authentication under way
  unsigned char proofIv[16] = {};
  for (size_t i = 0; i < commands.size() && error->empty(); ++i) {
    Bytes command = commands[i];
    const bool authStart = command.size() >= 2 && command[0] == 0x90 && command[1] == 0xAA;
    const bool authToken = !challenge.empty() && command.size() == 38 && command[0] == 0x90 &&
                           command[1] == 0xAF;
    if (authToken) {
      Bytes rndB = AesCbc(false, key, std::vector<unsigned char>(16, 0).data(), challenge);
      rndA.assign(16, 0);
      RAND_bytes(rndA.data(), 16);
      Bytes plain = rndA;
      const Bytes rotated = RotateLeft(rndB);
      plain.insert(plain.end(), rotated.begin(), rotated.end());
      const Bytes token = AesCbc(true, key, challenge.data(), plain);
      std::copy(token.begin(), token.end(), command.begin() + 5);
      std::memcpy(proofIv, token.data() + 16, 16);
    }
    unsigned char response[300];
    unsigned long length = sizeof response;
    if (l.Transmit(card, &pci, command.data(), command.size(), nullptr, response, &length) != 0) {
      *error = "replay: command " + std::to_string(i + 1) + " failed";
      break;
    }
    const Bytes answer(response, response + length);
    const Bytes& recorded = i < answers.size() ? answers[i] : Bytes();
    if (authStart) {
      // E(RndB) and 91 AF: only the shape can match.
      if (answer.size() != 18 || answer[16] != 0x91 || answer[17] != 0xAF ||
          recorded.size() != answer.size()) {
        *error = "replay: answer " + std::to_string(i + 1) + " is not a DESFire challenge";
      }
      challenge.assign(answer.begin(), answer.begin() + 16);
    } else if (authToken) {
      bool proved = answer.size() == 18 && answer[16] == 0x91 && answer[17] == 0x00;
      if (proved) {
        const Bytes proof = AesCbc(false, key, proofIv, Bytes(answer.begin(), answer.begin() + 16));
        proved = proof == RotateLeft(rndA);
      }
      if (!proved) *error = "replay: the card refused the authentication (answer " +
                            std::to_string(i + 1) + ")";
      challenge.clear();
    } else if (answer != recorded) {
      *error = "replay: answer " + std::to_string(i + 1) + " differs from the logon's";
    }
  }
  l.Disconnect(card, kLiteReset);
  const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  l.ReleaseContext(context);
  return error->empty() ? ms : -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One APDU's round trip through pcscd (the median of five sends of command by a bare
// pcsc-lite client), in milliseconds; negative on a failure.
double OneApdu(const Lite& l, const std::string& reader,
               const std::vector<unsigned char>& command) {
  long context = 0;
  if (l.EstablishContext(2, nullptr, nullptr, &context) != 0) return -1;
  long card = 0;
  unsigned long protocol = 0;
  std::vector<double> times;
  if (l.Connect(context, reader.c_str(), kLiteShared, kLiteT0orT1, &card, &protocol) == 0) {
    Lite::IoRequest pci{protocol, sizeof(Lite::IoRequest)};
    for (int i = 0; i < 5; ++i) {
      unsigned char response[300];
      unsigned long length = sizeof response;
      const auto start = clock_type::now();
      if (l.Transmit(card, &pci, command.data(), command.size(), nullptr, response, &length) !=
          0) {
        break;
      }
      times.push_back(
          std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    }
    l.Disconnect(card, kLiteReset);
  }
  l.ReleaseContext(context);
  return times.size() == 5 ? Median(times) : -1;
}

itest::PrivatePcscd* g_daemon = nullptr;

// The provider's pause after ending the watch thread is a Sleep, which is nanosleep here,
// and the registry's durable write ends in fdatasync or fsync (SQLite's commit). This
// program's own nanosleep, fdatasync and fsync (exported to the library, see
// CMakeLists.txt) add up the time the host's thread spends in them during a submit, so the
// pause and the write are measured rather than assumed.
std::atomic<std::thread::id> g_host{};
std::atomic<long long> g_sleptNs{0};
std::atomic<long long> g_syncNs{0};

// One logon's figures (milliseconds, apdus a count).
struct Figures {
  double toTile = 0, toReport = 0, serialization = 0, reportCall = 0, pause = 0, authority = 0,
         pcsc = 0, sync = 0, own = 0, apdus = 0, replay = 0, apdu = 0;
};

// The parts of a logon through pcscd that a bench process sets up once.
struct PcscdLogon {
  const Lite& lite;
  TimingBackend& timing;
  logonui::ProviderLibrary& library;
  logonui::HostOptions options;
  std::string reader;
  uint16_t port;
};

// Puts the family's card in the reader, waits for the PIN tile, types the PIN and submits;
// false with *error when a step fails.
bool LogonOnce(PcscdLogon& p, const Family& family, Figures* f, std::string* error) {
  const std::wstring pin = logonui::FromUtf8(logonui::DefaultPin(family.name));
  if (!WaitEmpty(p.lite, p.reader)) {
    *error = "the reader does not become empty";
    return false;
  }
  logonui::Host host(p.library.GetClassObject(), p.options);
  if (!host.Start(error)) return false;
  p.timing.Begin(std::this_thread::get_id());
  itest::Vicc vicc;
  clock_type::time_point noticed;
  {
    PresenceWatch watch(p.lite, p.reader);
    if (!vicc.Start(p.port,
                    {"--card", family.name, "--user", "demo", "--domain", "VORNIK", "--password",
                     "pw"},
                    error)) {
      return false;
    }
    if (!WaitFor(host, L"Please enter your PIN!")) {
      std::fprintf(stderr, "%s\n", logonui::ToUtf8(host.ScreenText()).c_str());
      *error = "no PIN tile";
      return false;
    }
    noticed = watch.Noticed();
  }
  const auto tile = host.LastEnumeration();
  host.TypeText(pin);
  p.timing.ResetHostTime();
  g_sleptNs = 0;
  g_syncNs = 0;
  g_host = std::this_thread::get_id();
  const auto submitted = clock_type::now();
  host.Enter();
  g_host = std::thread::id();
  if (!host.LoggedOn()) {
    *error = "no logon";
    return false;
  }
  const double pcscMs = p.timing.HostMs();
  const auto commands = p.timing.Commands();
  using ms = std::chrono::duration<double, std::milli>;
  const double report = ms(host.LastReport() - submitted).count();
  const double check = ms(host.LastCheck() - host.LastSerialization()).count();
  const double pause = static_cast<double>(g_sleptNs.load()) / 1e6;
  const double sync = static_cast<double>(g_syncNs.load()) / 1e6;
  f->toTile = ms(tile - noticed).count();
  f->toReport = report;
  f->serialization = ms(host.LastSerialization() - submitted).count();
  f->reportCall = ms(host.LastReport() - host.LastCheck()).count();
  f->pause = pause;
  f->authority = check;
  f->pcsc = pcscMs;
  f->sync = sync;
  f->own = report - pause - check - pcscMs - sync;
  f->apdus = static_cast<double>(commands.size());
  f->replay = Replay(p.lite, p.reader, commands, p.timing.Answers(),
                     logonui::DefaultPin(family.name), error);
  if (f->replay < 0) return false;
  f->apdu = commands.empty() ? -1 : OneApdu(p.lite, p.reader, commands.front());
  for (const auto& fault : host.Faults()) std::fprintf(stderr, "FAULT: %s\n", fault.c_str());
  vicc.Stop();
  return true;
}

// Sets up what LogonOnce needs in this process; false with *error when it cannot.
std::unique_ptr<PcscdLogon> MakeLogon(const Lite& lite, TimingBackend& timing,
                                      logonui::ProviderLibrary& library,
                                      logonui::Authority& authority, std::string reader,
                                      uint16_t port, std::string* error) {
  if (!library.Load(VORNIK_LIBRARY_PATH, error)) return nullptr;
  logonui::HostOptions options;
  options.authority = &authority;
  options.unprotect = logonui::PasswordUnprotector();
  options.negotiatePackage = logonui::NegotiatePackage();
  return std::unique_ptr<PcscdLogon>(
      new PcscdLogon{lite, timing, library, options, std::move(reader), port});
}

constexpr const char kFirstLogonFlag[] = "--first-logon-of";

// A fresh process of this program logs on once (the first logon of a process, as LogonUI
// and vornik-logonui meet it) and prints its figures; the medians over runs.
bool FirstLogons(const Family& family, const std::string& accounts, int runs, Figures* median,
                 std::string* error) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *error = "no /proc/self/exe";
    return false;
  }
  self[n] = '\0';
  std::vector<Figures> all;
  for (int i = 0; i < runs; ++i) {
    const std::string cmd = std::string("'") + self + "' " + kFirstLogonFlag + " " + family.name +
                            " '" + accounts + "' '" + logonui::ToUtf8(g_daemon->ReaderName(0)) +
                            "' " + std::to_string(g_daemon->Port(0));
    FILE* child = ::popen(cmd.c_str(), "r");
    if (child == nullptr) {
      *error = "cannot start " + cmd;
      return false;
    }
    Figures f;
    char line[1024];
    bool got = false;
    while (std::fgets(line, sizeof line, child) != nullptr) {
      if (std::strncmp(line, "figures ", 8) != 0) std::fputs(line, stderr);  // the child's say
      got = got || std::sscanf(line, "figures %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf",
                               &f.toTile, &f.toReport, &f.serialization, &f.reportCall,
                               &f.pause, &f.authority, &f.pcsc, &f.sync, &f.own, &f.apdus,
                               &f.replay, &f.apdu) == 12;
    }
    if (::pclose(child) != 0 || !got) {
      *error = "the first-logon process failed: " + cmd;
      return false;
    }
    all.push_back(f);
  }
  auto med = [&](double Figures::*m) {
    std::vector<double> v;
    for (const Figures& f : all) v.push_back(f.*m);
    return Median(v);
  };
  median->own = med(&Figures::own);
  median->pause = med(&Figures::pause);
  median->sync = med(&Figures::sync);
  median->toReport = med(&Figures::toReport);
  return true;
}

// The child's side of FirstLogons: argv = FAMILY ACCOUNTS READER PORT.
int FirstLogonChild(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string name = argv[0];
  Family family{nullptr, 0};
  for (const Family& f : {Family{"sicrypt", 10}, Family{"mifare", 11}, Family{"desfire", 13},
                          Family{"qvba", 11}}) {
    if (name == f.name) family = f;
  }
  const Lite* lite = Lite::Get();
  if (family.name == nullptr || lite == nullptr) return 2;
  std::string error;
  auto authority = logonui::AccountsFile::Load(argv[1], &error);
  if (!authority) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  TimingBackend timing(*lite);
  os::tap::Backend* previous = os::tap::SetBackend(&timing);
  logonui::ProviderLibrary library;
  auto logon = MakeLogon(*lite, timing, library, *authority, argv[2],
                         static_cast<uint16_t>(std::atoi(argv[3])), &error);
  Figures f;
  const bool ok = logon && LogonOnce(*logon, family, &f, &error);
  os::tap::SetBackend(previous);  // the library's reader context outlives this frame
  if (!ok) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("figures %f %f %f %f %f %f %f %f %f %f %f %f\n", f.toTile, f.toReport,
              f.serialization, f.reportCall, f.pause, f.authority, f.pcsc, f.sync, f.own,
              f.apdus, f.replay, f.apdu);
  return 0;
}

void BM_LogonPcscd(benchmark::State& state, Family family) {
  std::string accounts;
  if (TheSession(&accounts) == nullptr) {  // the system root with the emulators' type paths
    state.SkipWithError("no session");
    return;
  }
  const Lite* lite = Lite::Get();
  if (lite == nullptr) {
    state.SkipWithError("libpcsclite.so.1 not loadable");
    return;
  }
  std::string error;
  logonui::ProviderLibrary library;
  auto authority = logonui::AccountsFile::Load(accounts, &error);
  TimingBackend timing(*lite);
  std::unique_ptr<PcscdLogon> logon;
  if (authority) {
    logon = MakeLogon(*lite, timing, library, *authority, logonui::ToUtf8(g_daemon->ReaderName(0)),
                      g_daemon->Port(0), &error);
  }
  if (!logon) {
    state.SkipWithError(error.c_str());
    return;
  }
  os::tap::Backend* previous = os::tap::SetBackend(&timing);
  std::vector<Figures> all;
  for (auto _ : state) {
    Figures f;
    if (!LogonOnce(*logon, family, &f, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(f.toReport / 1e3);
    all.push_back(f);
  }
  os::tap::SetBackend(previous);
  auto med = [&](double Figures::*m, bool skipNegative = false) {
    std::vector<double> v;
    for (const Figures& f : all) {
      if (!skipNegative || f.*m >= 0) v.push_back(f.*m);
    }
    return Median(v);
  };
  state.counters["ready_to_tile_ms"] = med(&Figures::toTile);
  state.counters["submit_to_report_ms"] = med(&Figures::toReport);
  state.counters["get_serialization_ms"] = med(&Figures::serialization);
  state.counters["report_result_ms"] = med(&Figures::reportCall);
  state.counters["pause_ms"] = med(&Figures::pause);
  state.counters["authority_ms"] = med(&Figures::authority);
  state.counters["pcsc_ms"] = med(&Figures::pcsc);
  state.counters["durable_write_ms"] = med(&Figures::sync);
  state.counters["provider_ms"] = med(&Figures::own);
  state.counters["apdus"] = med(&Figures::apdus);
  state.counters["replay_ms"] = med(&Figures::replay);
  state.counters["apdu_ms"] = med(&Figures::apdu, true);
  // The first logon of a fresh process beside the warm ones above.
  Figures first;
  if (!FirstLogons(family, accounts, 5, &first, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["first_provider_ms"] = first.own;
  state.counters["first_pause_ms"] = first.pause;
  state.counters["first_durable_write_ms"] = first.sync;
  state.counters["first_to_warm"] = med(&Figures::own) > 0 ? first.own / med(&Figures::own) : 0;
}

}  // namespace

namespace {

// Runs call, adding its time to *total when it runs on the host's thread during a submit.
template <class F>
int TimedOnHost(std::atomic<long long>* total, F call) {
  if (std::this_thread::get_id() != g_host.load()) return call();
  const auto start = clock_type::now();
  const int rv = call();
  *total += std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start)
                .count();
  return rv;
}

template <class Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  static const auto real = Real<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  return TimedOnHost(&g_sleptNs, [&] { return real(request, remaining); });
}

extern "C" int fdatasync(int fd) {
  static const auto real = Real<int (*)(int)>("fdatasync");
  return TimedOnHost(&g_syncNs, [&] { return real(fd); });
}

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  return TimedOnHost(&g_syncNs, [&] { return real(fd); });
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kFirstLogonFlag) {
    return FirstLogonChild(argc - 2, argv + 2);
  }
  return bench::MainWithPcscd(argc, argv, "pcscd logon", [](itest::PrivatePcscd& daemon) {
    g_daemon = &daemon;
    for (const Family& f : {Family{"sicrypt", 10}, Family{"mifare", 11}, Family{"desfire", 13},
                            Family{"qvba", 11}}) {
      benchmark::RegisterBenchmark((std::string("BM_LogonPcscd/") + f.name).c_str(),
                                   [f](benchmark::State& s) { BM_LogonPcscd(s, f); })
          ->UseManualTime()
          ->Iterations(7)
          ->Unit(benchmark::kMillisecond);
    }
  });
}
