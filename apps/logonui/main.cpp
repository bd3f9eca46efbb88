// vornik-logonui: the logon screen of this machine. Loads the vornik credential provider,
// shows its tile in the terminal and checks what it hands over against an account
// authority (see host.h, session.h).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include "apps/logonui/accounts.h"
#include "apps/logonui/session.h"
#include "os/core_dump.h"

#ifndef VORNIK_VERSION
#define VORNIK_VERSION "0"
#endif

int main(int argc, char** argv) {
  os::DisableCoreDumps();  // the typed PINs and passwords pass through its memory
  using logonui::SessionOptions;
  SessionOptions o;
  std::string scenario = "logon";
  std::string credUiFlags = "0";
  std::string enrollPasswordFile;
  bool hashPassword = false;
  bool noTerminal = false;
  std::string reader;

  CLI::App app{"vornik-logonui: the logon screen host. Loads the vornik credential provider, "
               "shows its tile and checks the credential it hands over.",
               "vornik-logonui"};
  app.set_version_flag("--version", std::string("vornik-logonui ") + VORNIK_VERSION);
  app.add_option("--library", o.library, "the provider library (default: the one built beside "
                                          "this program)");
  app.add_option("--scenario", scenario, "usage scenario")
      ->check(CLI::IsMember({"logon", "unlock", "credui", "change-password"}))
      ->capture_default_str();
  app.add_option("--credui-flags", credUiFlags,
                 "CREDUIWIN_* flags of the credential prompt (number, e.g. 0x10000000 for "
                 "CREDUIWIN_PACK_32_WOW)")
      ->capture_default_str();
  auto* accounts = app.add_option("--accounts", o.accounts,
                                  "accounts file (user:domain:crypt-hash[:flags])")
                       ->check(CLI::ExistingFile);
  auto* pam = app.add_option("--pam", o.pamService, "check user and password with this PAM "
                                                    "service");
  accounts->excludes(pam);
  app.add_flag("--sim", o.sim, "run on the in-process simulator (one reader, one emulated card)");
  app.add_option("--card", o.family, "--sim: the emulated card family")
      ->check(CLI::IsMember({"sicrypt", "mifare", "desfire", "qvba"}))
      ->capture_default_str();
  app.add_option("--card-state", o.cardState,
                 "--sim: file that keeps the card between runs (loaded when present)");
  app.add_flag("--insert", o.insert, "--sim: start with the card in the reader");
  app.add_option("--reader", reader, "--sim: the reader's name");
  app.add_option("--enroll", o.enrollAccount,
                 "--sim: enroll a new card with this account (DOMAIN\\user)");
  app.add_option("--enroll-password-file", enrollPasswordFile,
                 "--sim: file whose first line is the enrolled account's password")
      ->check(CLI::ExistingFile);
  app.add_option("--system-root", o.systemRoot,
                 "the provider's system root (registry hive, keys); --sim default: a new "
                 "temporary one");
  app.add_flag("--offer-reset", o.offerReset, "--sim: set the provider's OfferReset setting");
  app.add_option("--script", o.script, "run the actions of this file (- for standard input) "
                                       "instead of the interactive screen");
  app.add_flag("--no-terminal", noTerminal, "print each screen as text even on a terminal");
  app.add_flag("--trace", o.trace, "show the APDUs (secrets masked) and the provider's log");
  app.add_flag("--hash-password", hashPassword,
               "read a password from standard input, print its crypt(3) hash for an accounts "
               "file and leave");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (hashPassword) {
    std::string raw;
    std::getline(std::cin, raw);
    logonui::SecretString pw(raw.begin(), raw.end());
    std::fill(raw.begin(), raw.end(), '\0');
    std::string hash = logonui::HashPassword(pw);
    if (hash.empty()) {
      std::fprintf(stderr, "vornik-logonui: libcrypt could not hash the password\n");
      return 1;
    }
    std::printf("%s\n", hash.c_str());
    return 0;
  }

  static const std::map<std::string, CREDENTIAL_PROVIDER_USAGE_SCENARIO> kScenarios = {
      {"logon", CPUS_LOGON},
      {"unlock", CPUS_UNLOCK_WORKSTATION},
      {"credui", CPUS_CREDUI},
      {"change-password", CPUS_CHANGE_PASSWORD}};
  o.scenario = kScenarios.at(scenario);
  try {
    size_t used = 0;
    unsigned long v = std::stoul(credUiFlags, &used, 0);
    if (used != credUiFlags.size() || v > 0xFFFFFFFFul) throw std::invalid_argument("range");
    o.credUiFlags = static_cast<DWORD>(v);
  } catch (...) {
    std::fprintf(stderr, "vornik-logonui: --credui-flags %s: not a number\n", credUiFlags.c_str());
    return 2;
  }
  if (!reader.empty()) o.readerName = logonui::FromUtf8(reader);
  if (!o.sim && (!o.enrollAccount.empty() || !o.cardState.empty() || o.insert || o.offerReset)) {
    std::fprintf(stderr, "vornik-logonui: --enroll, --card-state, --insert and --offer-reset "
                         "need --sim\n");
    return 2;
  }
  if (!o.enrollAccount.empty()) {
    if (enrollPasswordFile.empty()) {
      std::fprintf(stderr, "vornik-logonui: --enroll needs --enroll-password-file\n");
      return 2;
    }
    std::ifstream in(enrollPasswordFile);
    std::string pw;
    std::getline(in, pw);
    o.enrollPassword.assign(pw.begin(), pw.end());
    std::fill(pw.begin(), pw.end(), '\0');
  }
  o.interactive = o.script.empty() && !noTerminal && isatty(0) && isatty(1);

  logonui::Session session(std::move(o));
  std::string error;
  if (!session.Prepare(&error)) {
    std::fprintf(stderr, "vornik-logonui: %s\n", error.c_str());
    return 2;
  }
  return session.Run();
}
