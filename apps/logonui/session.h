// One run of the logon host: the provider library, the account authority, the reader and
// card (simulated or the system's PC/SC), the trace, and the front end that feeds the
// host (a script or the interactive ncurses screen).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/logonui/authority.h"
#include "apps/logonui/host.h"
#include "apps/logonui/script.h"
#include "os/credprov.h"

namespace sim {
class Card;
class ResourceManager;
}  // namespace sim

namespace os::tap {
class Backend;
}  // namespace os::tap

namespace logonui {

class Tracer;
class AccountsFile;

struct SessionOptions {
  std::string library;
  CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
  DWORD credUiFlags = 0;
  std::string accounts;
  std::string pamService;
  bool sim = false;
  std::string family = "sicrypt";
  std::string cardState;
  bool insert = false;  // --sim: start with the card in the reader
  std::wstring readerName = L"Vornik Virtual Reader 0";
  std::string systemRoot;
  bool offerReset = false;
  bool trace = false;
  std::string script;  // a file, "-" for standard input; empty: interactive
  bool interactive = false;
  // --sim: enroll a fresh card with this account ("DOMAIN\user") and password.
  std::string enrollAccount;
  SecretString enrollPassword;
};

// Applies an action that changes the reader or the card (insert, remove, plug, unplug).
class Machine {
 public:
  virtual ~Machine() = default;
  virtual bool Apply(Action::Kind kind, std::string* error) = 0;
};

class Session {
 public:
  explicit Session(SessionOptions options);
  ~Session();

  // Loads and checks everything; false with *error for a user's mistake.
  bool Prepare(std::string* error);
  // Runs the script or the interactive screen. The process exit code.
  int Run();

  Host* GetHost() { return host_.get(); }
  Machine* GetMachine() { return machine_.get(); }
  Tracer* GetTracer() { return tracer_.get(); }
  // --sim: the simulator that serves the provider's PC/SC calls.
  sim::ResourceManager* Simulator() { return resourceManager_.get(); }

  // Runs actions; 0 when all passed, 1 on a failed expectation (the screen is printed to
  // err), 2 on an action that cannot be done.
  int RunActions(const std::vector<Action>& actions, FILE* out, FILE* err);

 private:
  bool PrepareSim(std::string* error);
  void PrintIfChanged(FILE* out);
  int Finish(int code, FILE* err);

  SessionOptions options_;
  std::unique_ptr<Authority> authority_;
  std::unique_ptr<sim::ResourceManager> resourceManager_;
  std::unique_ptr<os::tap::Backend> backend_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Tracer> tracer_;
  std::unique_ptr<class ProviderLibrary> library_;
  std::unique_ptr<Host> host_;
  std::wstring lastPrinted_;
  std::string tempRoot_;
};

// A new emulated card of family; with enroll, its credential area holds the record of
// DOMAIN\user and password. Null with *error when it cannot be made.
std::unique_ptr<sim::Card> MakeEmulatedCard(const std::string& family, bool enroll,
                                            const std::string& domain, const std::string& user,
                                            const SecretString& password, std::string* error);
// The PIN that an emulated card of family has when it is new.
std::string DefaultPin(const std::string& family);

}  // namespace logonui
