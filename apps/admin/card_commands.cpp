#include "apps/admin/card_commands.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "apps/admin/logon.h"
#include "apps/admin/outcome.h"
#include "apps/admin/trace.h"
#include "apps/admin/secret_input.h"
#include "card/smart_card.h"
#include "os/card_database.h"
#include "os/codepage.h"
#include "os/debug_output.h"
#include "os/text_escape.h"

namespace admin {
namespace {

constexpr int kProgressWidth = 30;

class Runner {
 public:
  Runner(const CardOptions& o, std::ostream& out, std::ostream& err, bool terminal, const SecretReader& secrets)
      : o_(o), out_(out), err_(err), terminal_(terminal), secrets_(secrets) {}

  int Run();

 private:
  int Finish(const Outcome& outcome) {
    if (outcome.ok()) return kExitOk;
    err_ << "vornik-admin: " << OneLine(outcome.message) << "\n";  // arguments echoed on one line
    if (o_.json) out_ << Object(WithTarget({{"error", Json(outcome.message)}, {"exit", std::to_string(outcome.code)}})) << "\n";
    return outcome.code;
  }
  int Done(const std::string& text) {
    if (o_.json) {
      out_ << Object(WithTarget({{"result", Json("ok")}, {"message", Json(text)}})) << "\n";
    } else {
      out_ << text << "\n";
    }
    return kExitOk;
  }
  // A PIN through the secret reader, as card bytes.
  bool Pin(const char* prompt, int max, BYTE pin[kPinMax], int* length, Outcome* outcome) {
    Secret typed;
    if (!secrets_ || !secrets_(prompt, &typed)) {
      *outcome = Failed(kExitFailed, std::string("no ") + (prompt[0] == 'N' ? "new PIN" : "PIN") + " given");
      return false;
    }
    return PinBytes(typed, o_.hex, max, pin, length, outcome);
  }
  static int PinMax(BYTE type) {
    return type == vornik::kCardTypeMifare ? 6 : kPinMax;
  }
  // A command that writes to a card names it before: the reader, the family and the card
  // identifier (a line on out, and in the JSON result). prefix: before the line.
  CardIdentity NameTarget(LogonCard& card, const std::string& prefix = "") {
    CardIdentity id;
    card.Identify(&id);
    target_ = {{"reader", Json(id.reader)}, {"family", Json(FamilyName(id.cardType))}, {"cid", Json(id.cid)}};
    if (!o_.json) {
      out_ << prefix << FamilyName(id.cardType) << " card " << (id.cid.empty() ? "(identifier not read)" : id.cid)
           << " in " << id.reader << "\n"
           << std::flush;
    }
    return id;
  }
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Fields WithTarget(Fields fields) const {
    fields.insert(fields.end(), target_.begin(), target_.end());
    return fields;
  }

  int Personalise();
  Outcome PersonaliseOne(LogonCard& card, const Secret& typed, const StaticKeys& keys, const InstallPlan& plan);
  int Readers();
  int Identify(LogonCard& card);
  int CardCommand();
  int Config();
  int Database();

  const CardOptions& o_;
  std::ostream& out_;
  std::ostream& err_;
  bool terminal_;
  const SecretReader& secrets_;
  Fields target_;  // the card written to, for the JSON result
};

int Runner::Run() {
  if (o_.readers->parsed()) return Readers();
  if (o_.config->parsed()) return Config();
  if (o_.database->parsed()) return Database();
  return CardCommand();
}

// The reader's state and its event count (the upper 16 bits: insertions and removals).
bool ReaderState(const std::string& reader, DWORD* state, DWORD* events, DWORD timeoutMs, DWORD current) {
  SCARDCONTEXT context = 0;
  if (os::Pcsc().SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  os::ScopedContext owner(context, os::Pcsc());
  const std::wstring name = os::MultiByteToWide(CP_UTF8, reader);
  SCARD_READERSTATEW rs{};
  rs.szReader = name.c_str();
  rs.dwCurrentState = current;
  const LONG rc = os::Pcsc().SCardGetStatusChangeW(context, timeoutMs, &rs, 1);
  if (rc == SCARD_E_TIMEOUT) {
    *state = current & 0xFFFF;
    *events = current >> 16;
    return true;
  }
  if (rc != SCARD_S_SUCCESS) return false;
  *state = rs.dwEventState & 0xFFFF & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  *events = rs.dwEventState >> 16;
  return true;
}

// Personalises --count cards in turn in one reader: after each, the card is taken out and
// the next one put in (within --wait seconds); a line per card.
int Runner::Personalise() {
  StaticKeys keys;
  InstallPlan plan;
  Secret typed;
  if (o_.count < 1 || o_.count > 100000) return Finish(Failed(kExitFailed, "--count is 1 to 100000"));
  if (!secrets_ || !secrets_("PIN to set: ", &typed)) return Finish(Failed(kExitFailed, "no PIN given"));
  {
    // The PIN's form, before any card is touched (a MIFARE card's limit is checked there).
    BYTE pin[kPinMax] = {};
    int length = 0;
    Outcome outcome;
    const bool valid = PinBytes(typed, o_.hex, kPinMax, pin, &length, &outcome);
    SecureWipe(pin, sizeof pin);
    if (!valid) return Finish(outcome);
  }
  bool keysRead = false, capRead = false;
  std::string reader = o_.reader;
  for (int n = 1; n <= o_.count; ++n) {
    DWORD state = 0, opened = 0;
    {
      LogonCard card;
      if (Outcome o = card.Open(reader); !o.ok()) return Finish(o);
      reader = os::WideToMultiByte(CP_UTF8, card.Reader());
      // The event count of this card's insertion: a swap while it is worked on shows there.
      if (!ReaderState(reader, &state, &opened, 0, SCARD_STATE_UNAWARE)) opened = 0;
      if (card.Type() == vornik::kCardTypeDesfire || card.Type() == vornik::kCardTypeQvba) {
        std::string error;
        if (!keysRead && !ReadKeys(o_.keysFile, &keys, &error)) return Finish(Failed(kExitNoConfig, error));
        keysRead = true;
        if (card.Type() == vornik::kCardTypeQvba && !capRead) {
          if (o_.applet.empty()) {
            return Finish(Failed(kExitFailed, "a QVBA card is personalised from the applet: give --applet FILE.cap"));
          }
          if (!ReadCapFile(o_.applet, &plan.cap, &error)) return Finish(Failed(kExitFailed, error));
          capRead = true;
        }
      }
      if (Outcome o = card.NeedPath(); o.code == kExitUnknownCard) return Finish(o);
      const std::string counter = o_.count > 1 ? "[" + std::to_string(n) + "/" + std::to_string(o_.count) + "] " : "";
      const CardIdentity id = NameTarget(card, counter);
      if (Outcome o = PersonaliseOne(card, typed, keys, plan); !o.ok()) {
        if (o_.count > 1) o.message = "card " + std::to_string(n) + " of " + std::to_string(o_.count) + ": " + o.message;
        return Finish(o);
      }
      const std::string line = std::string("Personalised the ") + FamilyName(card.Type()) + " card" +
                               (id.cid.empty() ? "" : " " + id.cid) + " for logon";
      if (o_.count == 1) return Done(line);
      if (o_.json) {
        out_ << Object({{"card", std::to_string(n)}, {"of", std::to_string(o_.count)}, {"cid", Json(id.cid)},
                        {"reader", Json(id.reader)}})
             << "\n";
      } else {
        out_ << counter << line << "\n" << std::flush;
      }
    }  // the card reset and released
    if (n == o_.count) break;
    DWORD events = 0;
    if (!ReaderState(reader, &state, &events, 0, SCARD_STATE_UNAWARE)) {
      return Finish(Failed(kExitNoCard, "the reader " + reader + " went away"));
    }
    // The next card: this one out (or out and a new one in, seen by the event count), then in.
    if (!o_.json) err_ << "Take the card out and put in card " << (n + 1) << " of " << o_.count << "\n" << std::flush;
    bool out = (state & SCARD_STATE_PRESENT) == 0;
    const DWORD waitMs = static_cast<DWORD>(o_.waitSeconds) * 1000;
    for (;;) {
      DWORD now = 0, count = 0;
      if (!ReaderState(reader, &now, &count, waitMs, state | (events << 16))) {
        return Finish(Failed(kExitNoCard, "the reader " + reader + " went away"));
      }
      if (now == state && count == events) {
        return Finish(Failed(kExitNoCard, "no next card within " + std::to_string(o_.waitSeconds) + " s (" +
                                              std::to_string(n) + " of " + std::to_string(o_.count) + " personalised)"));
      }
      if ((now & SCARD_STATE_PRESENT) == 0) out = true;
      state = now;
      events = count;
      if ((now & SCARD_STATE_PRESENT) != 0 && (out || count - opened >= 2)) break;
    }
  }
  return kExitOk;
}

Outcome Runner::PersonaliseOne(LogonCard& card, const Secret& typed, const StaticKeys& keys, const InstallPlan& plan) {
  LogonCard::Personalisation p;
  if (!o_.path.empty() && !ParseHex(o_.path, &p.path)) return Failed(kExitFailed, "--path: not hex");
  if (card.Type() == vornik::kCardTypeDesfire || card.Type() == vornik::kCardTypeQvba) p.keys = &keys;
  if (card.Type() == vornik::kCardTypeQvba) {
    p.applet = &plan;
    if (terminal_) p.progress = ProgressBar(out_);
  }
  BYTE pin[kPinMax] = {};
  int length = 0;
  Outcome outcome;
  if (!PinBytes(typed, o_.hex, PinMax(card.Type()), pin, &length, &outcome)) return outcome;
  outcome = card.Personalise(pin, length, p);
  SecureWipe(pin, sizeof pin);
  return outcome;
}

int Runner::Readers() {
  std::vector<ReaderInfo> readers;
  Outcome outcome;
  if (!ListReaders(&readers, &outcome)) return Finish(outcome);
  if (o_.json) {
    std::string list = "[";
    for (size_t i = 0; i < readers.size(); ++i) {
      list += (i ? ", " : "") + Object({{"index", std::to_string(i)},
                                        {"name", Json(readers[i].name)},
                                        {"card", readers[i].card ? "true" : "false"},
                                        {"atr", Json(readers[i].atr)}});
    }
    out_ << list << "]\n";
  } else {
    for (size_t i = 0; i < readers.size(); ++i) {
      out_ << i << ": " << readers[i].name << " - "
           << (readers[i].card ? (readers[i].mute ? "mute card" : "card " + readers[i].atr) : "empty") << "\n";
    }
  }
  if (readers.empty()) return Finish(Failed(kExitNoCard, kNoReaderText));
  return kExitOk;
}

int Runner::Identify(LogonCard& card) {
  CardIdentity id;
  if (Outcome o = card.Identify(&id); !o.ok()) return Finish(o);
  if (o_.json) {
    out_ << Object({{"reader", Json(id.reader)},
                    {"family", Json(FamilyName(id.cardType))},
                    {"type", std::to_string(id.cardType)},
                    {"name", Json(id.cardName)},
                    {"atr", Json(id.atr)},
                    {"cid", Json(id.cid)}})
         << "\n";
  } else {
    out_ << "Reader: " << id.reader << "\nFamily: " << FamilyName(id.cardType) << " (type " << int{id.cardType}
         << ")\nCard name: " << (id.cardName.empty() ? "(none for this ATR)" : id.cardName) << "\nATR: " << id.atr
         << "\nCard identifier: " << (id.cid.empty() ? "(not read)" : id.cid) << "\n";
  }
  if (id.cardType == vornik::kCardTypeNone) return Finish(card.NeedPath());
  return kExitOk;
}

int Runner::CardCommand() {
  Trace trace(o_.trace, err_);
  if (o_.personalise->parsed()) return Personalise();
  LogonCard card;
  if (Outcome o = card.Open(o_.reader); !o.ok()) return Finish(o);
  if (o_.identify->parsed()) return Identify(card);
  BYTE pin[kPinMax] = {}, newPin[kPinMax] = {};
  int pinLength = 0, newPinLength = 0;
  struct Wiper {
    BYTE* a;
    BYTE* b;
    ~Wiper() {
      SecureWipe(a, kPinMax);
      SecureWipe(b, kPinMax);
    }
  } wiper{pin, newPin};
  Outcome outcome;
  if (Outcome o = card.NeedPath(); !o.ok()) return Finish(o);
  if (!o_.check->parsed()) NameTarget(card);
  if (!Pin("PIN: ", kPinMax, pin, &pinLength, &outcome)) return Finish(outcome);
  if (o_.check->parsed()) {
    CardAccount account;
    if (Outcome o = card.Check(pin, pinLength, &account); !o.ok()) return Finish(o);
    if (o_.json) {
      out_ << Object({{"family", Json(FamilyName(card.Type()))},
                      {"empty", account.empty ? "true" : "false"},
                      {"user", Json(account.user)},
                      {"domain", Json(account.domain)}})
           << "\n";
    } else if (account.empty) {
      out_ << "PIN accepted; the card holds no account (enroll it)\n";
    } else {
      out_ << "PIN accepted\nUser: " << account.user << "\nDomain: " << account.domain << "\n";
    }
    return kExitOk;
  }
  if (o_.enroll->parsed()) {
    Secret password;
    if (!secrets_ || !secrets_("Password: ", &password)) return Finish(Failed(kExitFailed, "no password given"));
    std::string replaced;
    if (Outcome o = card.Enroll(pin, pinLength, o_.user, o_.domain, password, o_.force, &replaced); !o.ok()) {
      return Finish(o);
    }
    return Done("Enrolled " + (o_.domain.empty() ? o_.user : o_.domain + "\\" + o_.user) +
                (replaced.empty() ? "" : " (replacing " + replaced + ")"));
  }
  if (o_.changePin->parsed()) {
    if (!Pin("New PIN: ", PinMax(card.Type()), newPin, &newPinLength, &outcome)) return Finish(outcome);
    if (Outcome o = card.ChangePin(pin, pinLength, newPin, newPinLength); !o.ok()) return Finish(o);
    return Done("PIN changed");
  }
  if (Outcome o = card.Reset(pin, pinLength); !o.ok()) return Finish(o);
  return Done("Record erased; the card is offered for enrollment");
}

int Runner::Config() {
  if (o_.configList->parsed()) {
    std::string list = "{";
    bool first = true;
    for (const ConfigValue& v : ConfigValues()) {
      std::string text;
      Outcome outcome;
      const bool set = ConfigGet(v, &text, &outcome);
      const std::string name = os::WideToMultiByte(CP_UTF8, v.name);
      if (o_.json) {
        list += (first ? "" : ", ") + Json(name) + ": " + (set ? Json(text) : "null");
        first = false;
      } else {
        out_ << name << " = " << (set ? text : "(not set)") << "    # " << v.meaning << "\n";
      }
    }
    if (o_.json) out_ << list << "}\n";
    return kExitOk;
  }
  const ConfigValue* v = FindConfigValue(o_.name);
  if (v == nullptr) return Finish(Failed(kExitFailed, "\"" + o_.name + "\" is not a value the logon reads"));
  if (o_.configGet->parsed()) {
    std::string text;
    Outcome outcome;
    if (!ConfigGet(*v, &text, &outcome)) return Finish(outcome);
    if (o_.json) {
      out_ << Object({{"name", Json(o_.name)}, {"value", Json(text)}}) << "\n";
    } else {
      out_ << text << "\n";
    }
    return kExitOk;
  }
  Secret pin;
  if (v->kind == ConfigValue::kPin) {
    if (!o_.value.empty()) {
      return Finish(Failed(kExitFailed, "AutoPIN is never given on the command line: it is read from the terminal or standard input"));
    }
    if (!secrets_ || !secrets_("AutoPIN: ", &pin)) return Finish(Failed(kExitFailed, "no PIN given"));
  }
  if (Outcome o = ConfigSet(*v, o_.value, &pin, o_.hex); !o.ok()) return Finish(o);
  return Done("Set " + os::WideToMultiByte(CP_UTF8, v->name));
}

int Runner::Database() {
#ifdef _WIN32
  // Windows keeps its smart-card database in the registry (SCardIntroduceCardType); the
  // file of the Linux PC/SC layer is not there.
  return Finish(Failed(kExitFailed, "database: the card database file is that of the Linux PC/SC layer; Windows keeps its own"));
#endif
  const std::string path = os::CardDatabasePath();
  os::CardDatabase db;
  std::string error;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (in && !db.Parse(text.str(), &error)) return Finish(Failed(kExitFailed, path + ": " + error));
  if (o_.databaseList->parsed()) {
    if (!in) return Finish(Failed(kExitNoConfig, "missing configuration: no card database at " + path));
    std::string list = "[";
    for (size_t i = 0; i < db.Entries().size(); ++i) {
      const auto& e = db.Entries()[i];
      const std::string name = os::WideToMultiByte(CP_UTF8, e.name);
      if (o_.json) {
        list += (i ? ", " : "") + Object({{"name", Json(name)}, {"atr", Json(HexText(e.atr))}, {"mask", Json(HexText(e.mask))}});
      } else {
        out_ << name << " | " << HexText(e.atr) << " | " << HexText(e.mask) << "\n";
      }
    }
    if (o_.json) out_ << list << "]\n";
    return kExitOk;
  }
  Bytes atr, mask;
  if (o_.name.empty() || o_.name.find_first_of("|\r\n") != std::string::npos) {
    return Finish(Failed(kExitFailed, "a card name is one line without '|'"));
  }
  // The logon knows a card's family only by the family key in its name: a name without
  // one would be added and never recognised.
  const BYTE family = vornik::CardTypeOfName(os::MultiByteToWide(CP_UTF8, o_.name).c_str());
  if (family == vornik::kCardTypeNone) {
    return Finish(Failed(kExitFailed, "\"" + o_.name + "\" holds no family key, so the logon would not recognise the card: "
                                      "a name holds Infineon SICRYPT, MIFARE, DESfire, QVBA or JCOP (as written here)"));
  }
  if (!ParseHex(o_.atr, &atr) || atr.size() < 2 || atr.size() > 36) return Finish(Failed(kExitFailed, "the ATR is 2 to 36 bytes in hex"));
  if (o_.mask.empty()) {
    mask.assign(atr.size(), 0xFF);
  } else if (!ParseHex(o_.mask, &mask) || mask.size() != atr.size()) {
    return Finish(Failed(kExitFailed, "the mask is as long as the ATR, in hex"));
  }
  const std::string line = o_.name + " | " + HexText(atr) + " | " + HexText(mask) + "\n";
  os::CardDatabase check;
  if (!check.Parse(text.str() + (text.str().empty() || text.str().back() == '\n' ? "" : "\n") + line, &error)) {
    return Finish(Failed(kExitFailed, error));
  }
  std::ofstream append(path, std::ios::binary | std::ios::app);
  if (!text.str().empty() && text.str().back() != '\n') append << "\n";
  append << line;
  if (!append.flush()) return Finish(Failed(kExitFailed, path + ": cannot be written"));
  return Done("Added " + o_.name + " (" + FamilyName(family) + ") to " + path);
}

}  // namespace

void AddCardCommands(CLI::App& app, CardOptions& o) {
  auto common = [&o](CLI::App* c, bool card) {
    c->add_flag("--json", o.json, "output for scripts (JSON)");
    if (!card) return c;
    c->add_option("--reader", o.reader, "reader name (a part of it) or index; default: the first with a card");
    c->add_flag("--trace", o.trace, "print the APDU trace (PIN, key and record bytes masked)");
    return c;
  };
  auto pinInput = [&o](CLI::App* c) {
    c->add_flag("--hex", o.hex, "PINs are typed as hex digit pairs");
    return c;
  };
  o.readers = common(app.add_subcommand("readers", "the readers and their cards"), false);
  o.identify = common(app.add_subcommand("identify", "family, card name, ATR and card identifier"), true);
  o.personalise = pinInput(common(app.add_subcommand("personalise", "make a card as delivered ready for logon (reads the PIN)"), true));
  o.personalise->alias("personalize");
  o.personalise->add_option("--applet", o.applet, "QVBA: the applet's CAP file");
  o.personalise->add_option("--keys", o.keysFile, "QVBA: the card-manager keys; DESfire: the application master key "
                                                   "(file as for gp; default: $VORNIK_GP_KEYS)");
  o.personalise->add_option("--count", o.count, "personalise this many cards in turn in the reader (default 1)");
  o.personalise->add_option("--wait", o.waitSeconds, "seconds to wait for each next card (default 120)");
  o.personalise->add_option("--path", o.path, "the family's path value to use (hex; default: the configured one, "
                                               "else 50 00 50 01, 00 04, 4C 4F 47, F0 41 48 43 04)");
  o.enroll = pinInput(common(app.add_subcommand("enroll", "write the account to the card (reads PIN and password)"), true));
  o.enroll->add_option("--user", o.user, "the user name")->required();
  o.enroll->add_option("--domain", o.domain, "the domain");
  o.enroll->add_flag("--force", o.force, "replace an account the card holds already");
  o.check = pinInput(common(app.add_subcommand("check", "verify the PIN and show the card's user and domain"), true));
  o.changePin = pinInput(common(app.add_subcommand("change-pin", "change the card's PIN (reads PIN and new PIN)"), true));
  o.reset = pinInput(common(app.add_subcommand("reset", "erase the card's record (reads the PIN)"), true));
  o.config = app.add_subcommand("config", "the values of HKLM\\SOFTWARE\\Quorvane\\Logon");
  o.config->require_subcommand(1);
  o.configList = common(o.config->add_subcommand("list", "every value the logon reads"), false);
  o.configGet = common(o.config->add_subcommand("get", "one value"), false);
  o.configGet->add_option("name", o.name, "the value's name")->required();
  o.configSet = pinInput(common(o.config->add_subcommand("set", "set one value (AutoPIN: read from the terminal or standard input)"), false));
  o.configSet->add_option("name", o.name, "the value's name")->required();
  o.configSet->add_option("value", o.value, "0/1, hex, a number or a text, by value");
  o.database = app.add_subcommand("database", "the smart-card database ($VORNIK_CARD_DATABASE)");
  o.database->require_subcommand(1);
  o.databaseList = common(o.database->add_subcommand("list", "every entry"), false);
  o.databaseAdd = common(o.database->add_subcommand("add", "add an entry"), false);
  o.databaseAdd->add_option("name", o.name, "the card name (with its family key, e.g. \"... DESfire ...\")")->required();
  o.databaseAdd->add_option("atr", o.atr, "the ATR in hex")->required();
  o.databaseAdd->add_option("--mask", o.mask, "the ATR mask in hex (default: all FF)");
}

int RunCardCommand(const CardOptions& o, std::ostream& out, std::ostream& err, bool terminal,
                   const SecretReader& secrets) {
  return Runner(o, out, err, terminal, secrets).Run();
}

SecretReader TerminalSecrets() {
  return [](const char* prompt, os::SecretBytes* secret) {
    const bool tty = StdinIsTerminal();
    if (!ReadSecretLine(prompt, secret, tty)) return false;
    // A new PIN or password typed unseen is typed twice.
    const std::string_view p(prompt);
    if (!tty || (p != "New PIN: " && p != "Password: " && p != "PIN to set: " && p != "AutoPIN: ")) return true;
    os::SecretBytes again;
    const bool same = ReadSecretLine("Again: ", &again, tty) && again == *secret;
    if (!same) std::cerr << "vornik-admin: the two entries differ\n";
    return same;
  };
}

LoadProgress ProgressBar(std::ostream& out) {
  return [&out](size_t done, size_t total) {
    const size_t filled = done * kProgressWidth / total;
    out << "\rLOAD [" << std::string(filled, '#') << std::string(kProgressWidth - filled, ' ') << "] " << done << "/"
        << total << (done == total ? "\n" : "") << std::flush;
  };
}

}  // namespace admin
