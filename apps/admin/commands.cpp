#include "apps/admin/commands.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "apps/admin/cap_file.h"
#include "apps/admin/gp.h"
#include "apps/admin/logon.h"
#include "apps/admin/card_commands.h"
#include "apps/admin/outcome.h"
#include "apps/admin/trace.h"
#include "os/debug_output.h"
#include "os/text_escape.h"
#include "project_version.h"

namespace admin {
namespace {

std::string EntryLine(const RegistryEntry& e) {
  switch (e.kind) {
    case RegistryEntry::Kind::kCardManager:
      return "ISD: " + HexText(e.aid) + " (" + LifeCycleText(e) + ") privileges " + HexText(e.privileges);
    case RegistryEntry::Kind::kApplication: {
      std::string line = "APP: " + HexText(e.aid) + " (" + LifeCycleText(e) + ") privileges " + HexText(e.privileges);
      if (!e.loadFile.empty()) line += " load file " + HexText(e.loadFile);
      return line;
    }
    case RegistryEntry::Kind::kLoadFile: {
      std::string line = "PKG: " + HexText(e.aid) + " (" + LifeCycleText(e) + ")";
      for (const Bytes& m : e.modules) line += "\n     module " + HexText(m);
      return line;
    }
  }
  return {};
}

// gp list --json: one object of the card manager, the applications and the load files.
std::string ListJson(const std::string& reader, const std::vector<RegistryEntry>& entries) {
  std::string manager = "null", applications, files;
  for (const RegistryEntry& e : entries) {
    std::vector<std::pair<std::string, std::string>> f = {{"aid", Json(HexText(e.aid))},
                                                          {"life_cycle", Json(LifeCycleText(e))},
                                                          {"life_cycle_code", std::to_string(e.lifeCycle)}};
    switch (e.kind) {
      case RegistryEntry::Kind::kCardManager:
        f.push_back({"privileges", Json(HexText(e.privileges))});
        manager = Object(f);
        break;
      case RegistryEntry::Kind::kApplication:
        f.push_back({"privileges", Json(HexText(e.privileges))});
        f.push_back({"load_file", e.loadFile.empty() ? "null" : Json(HexText(e.loadFile))});
        applications += (applications.empty() ? "" : ", ") + Object(f);
        break;
      case RegistryEntry::Kind::kLoadFile: {
        std::string modules;
        for (const Bytes& m : e.modules) modules += (modules.empty() ? "" : ", ") + Json(HexText(m));
        f.push_back({"version", e.version.empty() ? "null" : Json(VersionText(e.version))});
        f.push_back({"modules", "[" + modules + "]"});
        files += (files.empty() ? "" : ", ") + Object(f);
        break;
      }
    }
  }
  return Object({{"reader", Json(reader)},
                 {"card_manager", manager},
                 {"applications", "[" + applications + "]"},
                 {"load_files", "[" + files + "]"}});
}

}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal) {
  return Run(argc, argv, out, err, terminal, TerminalSecrets());
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal,
        const SecretReader& secrets) {
  CLI::App app{"vornik-admin: the administrator's tool for Quorvane cards", "vornik-admin"};
  app.set_version_flag("--version", "vornik-admin " VORNIK_PROJECT_VERSION);
  // CLI11's message names the arguments it refused: on one line, every byte visible.
  app.failure_message([](const CLI::App* a, const CLI::Error& e) {
    const std::string what = e.what();
    return os::EscapeText(what) + CLI::FailureMessage::simple(a, e).substr(what.size());
  });
  app.require_subcommand(1);
  CardOptions card;
  AddCardCommands(app, card);

  CLI::App* gp = app.add_subcommand("gp", "a JCOP card's GlobalPlatform card manager (SCP02)");
  gp->require_subcommand(1);
  std::string reader, keysFile;
  bool trace = false, json = false;
  gp->add_option("--reader", reader, "reader name (a part of it) or index; default: the first with a card");
  gp->add_option("--keys", keysFile, "file with the card-manager keys ENC, MAC, DEK in hex (one line each, "
                                     "or one line for all three); default: $VORNIK_GP_KEYS");
  gp->add_flag("--trace", trace, "print the APDU trace (PIN, key and record bytes masked)");
  gp->add_flag("--json", json, "output for scripts (JSON)");
  CLI::App* info = gp->add_subcommand("info", "the card's production life-cycle data (CPLC) and serial number");
  CLI::App* list = gp->add_subcommand("list", "the card manager, load files and applications");
  CLI::App* install = gp->add_subcommand("install", "load a CAP file and install its applet");
  std::string capPath, instanceHex, moduleHex, privilegesHex = "00", paramsHex;
  install->add_option("file", capPath, "the CAP file")->required();
  install->add_option("--instance", instanceHex, "AID of the new application (default: the applet's AID)");
  install->add_option("--module", moduleHex, "AID of the applet class (default: the CAP file's first applet)");
  install->add_option("--privileges", privilegesHex, "privileges, 1 or 3 bytes in hex (default 00)");
  install->add_option("--params", paramsHex, "the application's install parameters in hex (sent in tag C9)");
  CLI::App* del = gp->add_subcommand("delete", "delete an application or load file by AID");
  std::string deleteHex;
  bool related = false;
  del->add_option("aid", deleteHex, "the AID in hex")->required();
  del->add_flag("--related", related, "with its related objects (a load file's applications)");
  // gp's options may follow the verb too (gp list --keys FILE).
  for (CLI::App* verb : {info, list, install, del}) verb->fallthrough();
  // CLI11's refusals echo the command line: one line each, control characters escaped
  // (otherwise CLI11's own text).
  app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
    const std::string text = CLI::FailureMessage::simple(parser, e);
    const std::string what = e.what();
    return text.compare(0, what.size(), what) == 0 ? OneLine(what) + text.substr(what.size()) : OneLine(text);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err);
  }
  if (!gp->parsed()) return RunCardCommand(card, out, err, terminal, secrets);
  auto fail = [&](int code, const std::string& why) { return Report(Failed(code, why), json, out, err); };
  auto done = [&](const std::string& text) {
    if (json) {
      out << Object({{"result", Json("ok")}, {"message", Json(text)}}) << "\n";
    } else {
      out << text << "\n";
    }
    return kExitOk;
  };

  InstallPlan plan;
  Bytes deleteAid;
  if (install->parsed()) {
    std::string error;
    if (!ReadCapFile(capPath, &plan.cap, &error)) return fail(kExitFailed, error);
    if (!ParseHex(instanceHex, &plan.instance)) return fail(kExitFailed, "--instance: not an AID in hex");
    if (!ParseHex(moduleHex, &plan.module)) return fail(kExitFailed, "--module: not an AID in hex");
    if (!ParseHex(privilegesHex, &plan.privileges)) return fail(kExitFailed, "--privileges: not hex");
    if (!ParseHex(paramsHex, &plan.parameters)) return fail(kExitFailed, "--params: not hex");
  }
  if (del->parsed() && (!ParseHex(deleteHex, &deleteAid) || deleteAid.size() < 5 || deleteAid.size() > 16)) {
    return fail(kExitFailed, "delete: the AID is 5 to 16 bytes in hex");
  }
  StaticKeys keys;
  if (!info->parsed()) {
    std::string error;
    if (!ReadKeys(keysFile, &keys, &error)) return fail(kExitNoConfig, error);
  }

  Trace apdus(trace, err);
  GpCard gpCard;
  std::string error;
  if (!gpCard.Connect(reader, &error)) return fail(gpCard.FailureCode(), error);
  const std::string readerName = Utf8(gpCard.Reader());
  if (info->parsed()) {
    std::vector<GpCard::InfoField> fields;
    std::string serial;
    if (!gpCard.Info(&fields, &serial, &error)) return fail(gpCard.FailureCode(), error);
    if (json) {
      std::vector<std::pair<std::string, std::string>> cplc;
      for (const auto& f : fields) cplc.push_back({f.key, Json(f.value)});
      out << Object({{"reader", Json(readerName)}, {"cplc", Object(cplc)}, {"serial_number", Json(serial)}}) << "\n";
    } else {
      out << "Reader: " << readerName << "\n";
      for (const auto& f : fields) out << f.name << ": " << f.value << "\n";
      out << "Serial number: " << serial << "\n";
    }
    return kExitOk;
  }
  if (!gpCard.Authenticate(keys, &error)) return fail(gpCard.FailureCode(), error);
  if (list->parsed()) {
    std::vector<RegistryEntry> entries;
    if (!gpCard.List(&entries, &error)) return fail(gpCard.FailureCode(), error);
    if (json) {
      out << ListJson(readerName, entries) << "\n";
    } else {
      for (const RegistryEntry& e : entries) out << EntryLine(e) << "\n";
    }
    return kExitOk;
  }
  if (install->parsed()) {
    const LoadProgress progress = terminal && !json ? ProgressBar(out) : LoadProgress{};
    if (!gpCard.Install(plan, progress, &error)) {
      if (progress) out << "\n";
      return fail(gpCard.FailureCode(), error);
    }
    std::string line = "Installed " + HexText(plan.cap.packageAid);
    if (!plan.cap.appletAids.empty()) {
      const Bytes module = plan.module.empty() ? plan.cap.appletAids.front() : plan.module;
      line += ", application " + HexText(plan.instance.empty() ? module : plan.instance);
    }
    if (gpCard.LoadFileWasThere()) line += " (from the load file on the card)";
    return done(line);
  }
  if (!gpCard.Delete(deleteAid, related, &error)) return fail(gpCard.FailureCode(), error);
  return done("Deleted " + HexText(deleteAid));
}

}  // namespace admin
