#include "apps/admin/commands.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "apps/admin/cap_file.h"
#include "apps/admin/gp.h"
#include "apps/admin/logon.h"
#include "apps/admin/card_commands.h"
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
  gp->add_option("--reader", reader, "reader name (a part of it) or index; default: the first with a card");
  gp->add_option("--keys", keysFile, "file with the card-manager keys ENC, MAC, DEK in hex (one line each, "
                                     "or one line for all three); default: $VORNIK_GP_KEYS");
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err);
  }
  if (!gp->parsed()) return RunCardCommand(card, out, err, terminal, secrets);
  auto fail = [&err](const std::string& why) {
    err << "vornik-admin: " << why << "\n";
    return 1;
  };

  InstallPlan plan;
  Bytes deleteAid;
  if (install->parsed()) {
    std::string error;
    if (!ReadCapFile(capPath, &plan.cap, &error)) return fail(error);
    if (!ParseHex(instanceHex, &plan.instance)) return fail("--instance: not an AID in hex");
    if (!ParseHex(moduleHex, &plan.module)) return fail("--module: not an AID in hex");
    if (!ParseHex(privilegesHex, &plan.privileges)) return fail("--privileges: not hex");
    if (!ParseHex(paramsHex, &plan.parameters)) return fail("--params: not hex");
  }
  if (del->parsed() && (!ParseHex(deleteHex, &deleteAid) || deleteAid.size() < 5 || deleteAid.size() > 16)) {
    return fail("delete: the AID is 5 to 16 bytes in hex");
  }
  StaticKeys keys;
  if (!info->parsed()) {
    std::string error;
    if (!ReadKeys(keysFile, &keys, &error)) return fail(error);
  }

  GpCard gpCard;
  std::string error;
  if (!gpCard.Connect(reader, &error)) return fail(error);
  if (info->parsed()) {
    if (!gpCard.Info(out, &error)) return fail(error);
    return 0;
  }
  if (!gpCard.Authenticate(keys, &error)) return fail(error);
  if (list->parsed()) {
    std::vector<RegistryEntry> entries;
    if (!gpCard.List(&entries, &error)) return fail(error);
    for (const RegistryEntry& e : entries) out << EntryLine(e) << "\n";
    return 0;
  }
  if (install->parsed()) {
    const LoadProgress progress = terminal ? ProgressBar(out) : LoadProgress{};
    if (!gpCard.Install(plan, progress, &error)) {
      if (terminal) out << "\n";
      return fail(error);
    }
    out << "Installed " << HexText(plan.cap.packageAid);
    if (!plan.cap.appletAids.empty()) {
      const Bytes module = plan.module.empty() ? plan.cap.appletAids.front() : plan.module;
      out << ", application " << HexText(plan.instance.empty() ? module : plan.instance);
    }
    out << "\n";
    return 0;
  }
  if (!gpCard.Delete(deleteAid, related, &error)) return fail(error);
  out << "Deleted " << HexText(deleteAid) << "\n";
  return 0;
}

}  // namespace admin
