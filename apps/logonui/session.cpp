#include "apps/logonui/session.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "apps/logonui/accounts.h"
#include "apps/logonui/adapters.h"
#include "apps/logonui/curses_ui.h"
#include "apps/logonui/library.h"
#include "apps/logonui/pam_authority.h"
#include "os/pcsc_tap/pcsc_tap.h"
#include "apps/logonui/trace.h"
#include "os/registry.h"
#include "sim/card.h"
#include "sim/resource_manager.h"

namespace logonui {

namespace {

// Left alive to the process's end (see ~Session).
sim::ResourceManager* g_keptResourceManager = nullptr;
os::tap::Backend* g_keptBackend = nullptr;

constexpr wchar_t kConfigKey[] = L"SOFTWARE\\Quorvane\\Logon";

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The reader and card of --sim.
class SimMachine final : public Machine {
 public:
  SimMachine(sim::ResourceManager& rm, std::wstring reader, std::shared_ptr<sim::Card> card,
             std::string statePath)
      : rm_(rm), reader_(std::move(reader)), card_(std::move(card)),
        statePath_(std::move(statePath)) {}
  ~SimMachine() override { Save(); }

  bool Apply(Action::Kind kind, std::string* error) override {
    switch (kind) {
      case Action::Kind::Plug:
        if (plugged_) return Fail(error, "the reader is plugged in already");
        if (!rm_.AddReader(reader_)) return Fail(error, "cannot add the reader");
        plugged_ = true;
        if (inserted_) rm_.InsertCard(reader_, card_);
        return true;
      case Action::Kind::Unplug:
        if (!plugged_) return Fail(error, "the reader is not plugged in");
        rm_.RemoveReader(reader_);
        plugged_ = false;
        Save();
        return true;
      case Action::Kind::Insert:
        if (inserted_) return Fail(error, "the card is in the reader already");
        inserted_ = true;
        if (plugged_ && !rm_.InsertCard(reader_, card_)) {
          inserted_ = false;
          return Fail(error, "cannot insert the card");
        }
        return true;
      case Action::Kind::Remove:
        if (!inserted_) return Fail(error, "there is no card in the reader");
        inserted_ = false;
        if (plugged_) rm_.RemoveCard(reader_);
        Save();
        return true;
      default: return Fail(error, "not a reader action");
    }
  }

  void Save() {
    if (statePath_.empty() || !card_) return;
    auto state = card_->SaveState();
    if (!WriteFileAtomic(statePath_, state)) {
      std::fprintf(stderr, "vornik-logonui: cannot save the card state to %s\n",
                   statePath_.c_str());
    }
  }

  bool plugged_ = false;
  bool inserted_ = false;

 private:
  static bool Fail(std::string* error, const char* text) {
    *error = text;
    return false;
  }
  sim::ResourceManager& rm_;
  std::wstring reader_;
  std::shared_ptr<sim::Card> card_;
  std::string statePath_;
};

// Without --sim the reader and the card are real: the host cannot move them.
class SystemMachine final : public Machine {
 public:
  bool Apply(Action::Kind kind, std::string* error) override {
    *error = std::string(ActionName(kind)) +
             ": the system's readers are moved by hand (use --sim for an emulated reader)";
    return false;
  }
};

bool SetBinary(HKEY key, const wchar_t* name, const std::vector<uint8_t>& bytes) {
  return os::Registry().RegSetValueExW(key, name, 0, REG_BINARY, bytes.data(),
                                       static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

}  // namespace

Session::Session(SessionOptions options) : options_(std::move(options)) {}

Session::~Session() {
  host_.reset();
  machine_.reset();
  // The provider library may still run its reader thread on the simulator: the simulator
  // and the backend live as long as the process.
  if (resourceManager_) {
    g_keptResourceManager = resourceManager_.release();
    g_keptBackend = backend_.release();
  }
  if (!tempRoot_.empty()) {
    std::string cmd = "rm -rf '" + tempRoot_ + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "vornik-logonui: cannot remove %s\n", tempRoot_.c_str());
    }
  }
}

bool Session::Prepare(std::string* error) {
  // The account authority.
  if (!options_.accounts.empty() && !options_.pamService.empty()) {
    *error = "--accounts and --pam exclude each other";
    return false;
  }
  if (!options_.accounts.empty()) {
    auto file = AccountsFile::Load(options_.accounts, error);
    if (!file) return false;
    authority_ = std::move(file);
  } else if (!options_.pamService.empty()) {
    authority_ = std::make_unique<PamAuthority>(options_.pamService);
  } else {
    *error = "an account authority is needed: --accounts FILE or --pam SERVICE";
    return false;
  }
  if (!os::tap::Installed()) {
    *error = "this program was built without its PC/SC tap (pcsc_tap.dynlist)";
    return false;
  }

  // Where the provider keeps its settings. A simulated run gets a system root of its own.
  if (options_.systemRoot.empty() && options_.sim && std::getenv("VORNIK_SYSTEM_ROOT") == nullptr) {
    char tmpl[] = "/tmp/vornik-logonui.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *error = "cannot create a temporary system root";
      return false;
    }
    tempRoot_ = tmpl;
    options_.systemRoot = tempRoot_;
  }
  if (!options_.systemRoot.empty()) setenv("VORNIK_SYSTEM_ROOT", options_.systemRoot.c_str(), 1);
  std::string root = os::RegistrySystemRoot();
  if (options_.trace && std::getenv("VORNIK_DEBUG_OUTPUT") == nullptr) {
    std::string path = (tempRoot_.empty() ? "/tmp" : tempRoot_) + "/debug-output-" +
                       std::to_string(getpid()) + ".txt";
    setenv("VORNIK_DEBUG_OUTPUT", path.c_str(), 1);
  }
  tracer_ = std::make_unique<Tracer>(options_.trace);
  if (options_.trace) {
    if (const char* p = std::getenv("VORNIK_DEBUG_OUTPUT"); p && std::string(p) != "stderr") {
      tracer_->FollowFile(p);
    }
  }

  if (options_.sim) {
    if (!PrepareSim(error)) return false;
  } else {
    machine_ = std::make_unique<SystemMachine>();
  }

  library_ = std::make_unique<ProviderLibrary>();
  std::string path = options_.library.empty() ? DefaultLibraryPath() : options_.library;
  if (!library_->Load(path, error)) return false;

  HostOptions h;
  h.scenario = options_.scenario;
  h.credUiFlags = options_.credUiFlags;
  h.authority = authority_.get();
  h.unprotect = PasswordUnprotector();
  h.negotiatePackage = NegotiatePackage();
  if (options_.trace) {
    Tracer* t = tracer_.get();
    h.traceSource = [t](std::vector<std::wstring>* out) { t->Lines(out); };
  }
  host_ = std::make_unique<Host>(library_->GetClassObject(), std::move(h));
  return true;
}

bool Session::PrepareSim(std::string* error) {
  std::string domain;
  std::string user = options_.enrollAccount;
  if (size_t slash = user.find('\\'); slash != std::string::npos) {
    domain = user.substr(0, slash);
    user = user.substr(slash + 1);
  }
  std::shared_ptr<sim::Card> card(MakeEmulatedCard(options_.family, !user.empty(), domain, user,
                                                   options_.enrollPassword, error)
                                      .release());
  if (!card) {
    *error = "--card " + options_.family + ": " + *error;
    return false;
  }
  std::vector<uint8_t> state;
  if (!options_.cardState.empty() && ReadFileBytes(options_.cardState, &state) &&
      !card->LoadState(state)) {
    *error = options_.cardState + ": not a saved " + options_.family + " card";
    return false;
  }

  // The provider's settings for the emulated families: where each keeps its record.
  HKEY key = nullptr;
  LSTATUS st = os::Registry().RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, 0,
                                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) {
    *error = "cannot write the provider's settings under " + os::RegistrySystemRoot() +
             " (error " + std::to_string(st) + ")";
    return false;
  }
  bool ok = true;
  for (const auto& [name, bytes] : EmulatorTypePaths()) ok = SetBinary(key, name, bytes) && ok;
  ok = SetBinary(key, L"OfferReset", {static_cast<uint8_t>(options_.offerReset ? 1 : 0)}) && ok;
  ok = SetBinary(key, L"Debug", {static_cast<uint8_t>(options_.trace ? 1 : 0)}) && ok;
  os::Registry().RegCloseKey(key);
  if (!ok) {
    *error = "cannot write the provider's settings";
    return false;
  }

  resourceManager_ = std::make_unique<sim::ResourceManager>();
  backend_ = os::tap::MakeBackend(*resourceManager_);
  os::tap::SetBackend(backend_.get());
  auto m = std::make_unique<SimMachine>(*resourceManager_, options_.readerName, card,
                                        options_.cardState);
  std::string ignored;
  m->Apply(Action::Kind::Plug, &ignored);
  if (options_.insert) m->Apply(Action::Kind::Insert, &ignored);
  machine_ = std::move(m);
  return true;
}

void Session::PrintIfChanged(FILE* out) {
  std::wstring text = host_->ScreenText();
  if (text == lastPrinted_) return;
  lastPrinted_ = text;
  std::string utf8 = ToUtf8(text);
  std::fprintf(out, "%s\n", utf8.c_str());
  std::fflush(out);
}

int Session::RunActions(const std::vector<Action>& actions, FILE* out, FILE* err) {
  using clock = std::chrono::steady_clock;
  PrintIfChanged(out);
  for (const auto& a : actions) {
    std::string error;
    bool done = true;
    switch (a.kind) {
      case Action::Kind::Insert:
      case Action::Kind::Remove:
      case Action::Kind::Plug:
      case Action::Kind::Unplug: done = machine_->Apply(a.kind, &error); break;
      case Action::Kind::Type: host_->TypeText(a.text); break;
      case Action::Kind::Tab: host_->Tab(); break;
      case Action::Kind::Enter: host_->Enter(); break;
      case Action::Kind::Space: host_->Space(); break;
      case Action::Kind::Click: done = host_->Click(a.text, &error); break;
      case Action::Kind::Expect:
      case Action::Kind::ExpectNot: {
        host_->Pump();
        bool present = host_->ScreenText().find(a.text) != std::wstring::npos;
        if (present != (a.kind == Action::Kind::Expect)) {
          std::fprintf(err, "script line %d: %s \"%s\" failed; the screen:\n%s\n", a.line,
                       ActionName(a.kind), ToUtf8(a.text).c_str(),
                       ToUtf8(host_->ScreenText()).c_str());
          return 1;
        }
        break;
      }
      case Action::Kind::Wait: {
        auto deadline = clock::now() + a.timeout;
        for (;;) {
          host_->Pump();
          PrintIfChanged(out);
          if (host_->ScreenText().find(a.text) != std::wstring::npos) break;
          auto left = deadline - clock::now();
          if (left <= clock::duration::zero()) {
            std::fprintf(err, "script line %d: waited %lld ms for \"%s\"; the screen:\n%s\n",
                         a.line, static_cast<long long>(a.timeout.count()),
                         ToUtf8(a.text).c_str(), ToUtf8(host_->ScreenText()).c_str());
            return 1;
          }
          // A notification ends the wait at once; only trace lines (written by other
          // threads, with no notification) need a look every 25 ms.
          auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                       std::chrono::milliseconds(1);
          if (options_.trace) slice = std::min(slice, std::chrono::milliseconds(25));
          host_->WaitAndPump(slice);
        }
        break;
      }
      case Action::Kind::Sleep: {
        auto deadline = clock::now() + a.timeout;
        while (clock::now() < deadline) {
          host_->WaitAndPump(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - clock::now()) +
                             std::chrono::milliseconds(1));
        }
        break;
      }
    }
    if (!done) {
      std::fprintf(err, "script line %d: %s: %s\n", a.line, ActionName(a.kind), error.c_str());
      return 2;
    }
    host_->Pump();
    PrintIfChanged(out);
  }
  return 0;
}

int Session::Finish(int code, FILE* err) {
  host_->Stop();
  auto faults = host_->Faults();
  for (const auto& f : faults) std::fprintf(err, "FAULT: %s\n", f.c_str());
  if (library_ && library_->CanUnloadNow()) {
    HRESULT hr = library_->CanUnloadNow()();
    if (hr != S_OK) {
      std::fprintf(err, "FAULT: DllCanUnloadNow answers 0x%08X after every object was released\n",
                   static_cast<unsigned>(hr));
      if (code == 0) code = 3;
    }
  }
  if (!faults.empty() && code == 0) code = 3;
  return code;
}

int Session::Run() {
  std::string error;
  if (!host_->Start(&error)) {
    std::fprintf(stderr, "vornik-logonui: %s\n", error.c_str());
    return 1;
  }
  if (options_.interactive) {
    CursesOptions c;
    c.simulated = options_.sim;
    c.trace = options_.trace;
    if (options_.sim) {
      c.simulatedCard = "Card: " + options_.family + ", PIN " + DefaultPin(options_.family);
      if (!options_.cardState.empty()) c.simulatedCard += " (when new)";
    }
    int code = RunCurses(*host_, *machine_, c);
    return Finish(code, stderr);
  }
  std::string text;
  std::string name = options_.script.empty() || options_.script == "-" ? "stdin"
                                                                        : options_.script;
  if (options_.script.empty() || options_.script == "-") {
    std::ostringstream s;
    s << std::cin.rdbuf();
    text = s.str();
  } else {
    std::ifstream in(options_.script);
    if (!in) {
      std::fprintf(stderr, "vornik-logonui: cannot read the script %s\n", options_.script.c_str());
      return Finish(2, stderr);
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  auto actions = ParseScript(text, name, &error);
  if (!actions) {
    std::fprintf(stderr, "vornik-logonui: %s\n", error.c_str());
    return Finish(2, stderr);
  }
  return Finish(RunActions(*actions, stdout, stderr), stderr);
}

}  // namespace logonui
