// Writes the fuzz targets' seed corpora: inputs recorded from the emulators (the command
// sequences vornik's card classes send them, the frames of a virtual reader session) and
// from the encoders (credential records, packed logons, .reg, accounts and script text).
//
//   fuzz_seeds DIR     writes DIR/<target>/<name> for every target
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/desfire_card.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/record.h"
#include "card/sicrypt_card.h"
#include "os/com.h"
#include "platform/logon_packaging.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/sicrypt_card.h"
#include "sim/vpcd.h"
#include "tests/fuzz/card_env.h"

namespace {

using sim::Bytes;
namespace fs = std::filesystem;

fs::path g_dir;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_dir / target);
  std::ofstream out(g_dir / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void Write(const std::string& target, const std::string& name, const std::string& text) {
  Write(target, name, Bytes(text.begin(), text.end()));
}

// An emulator that keeps every command it was sent.
class Recorder : public sim::Card {
 public:
  explicit Recorder(std::shared_ptr<sim::Card> inner) : inner_(std::move(inner)) {}
  Bytes Atr() const override { return inner_->Atr(); }
  void Reset() override {
    inner_->Reset();
    commands.push_back({});  // a reset, as the emulator target writes it
  }
  Bytes Transmit(const Bytes& apdu) override {
    commands.push_back(apdu);
    return inner_->Transmit(apdu);
  }
  std::vector<Bytes> commands;

 private:
  std::shared_ptr<sim::Card> inner_;
};

struct Family {
  const char* name;
  uint8_t index;  // the targets' family number
  Bytes atr;
  Bytes cardId;
  size_t area;
  std::string pin;
  std::function<std::shared_ptr<sim::Card>()> emulator;
  std::function<std::unique_ptr<vornik::CSmartCard>()> object;
};

std::vector<Family> Families() {
  const uint8_t mifareUid[4] = {0x4D, 0x46, 0x31, 0x4B};
  const uint8_t desfireUid[7] = {0x04, 0x44, 0x46, 0x45, 0x56, 0x31, 0x80};
  uint8_t mifareId[8], desfireId[8];
  vornik::MifareCardId(mifareUid, mifareId);
  vornik::DesfireCardId(desfireUid, desfireId);
  return {
      {"sicrypt", 0, sim::SicryptCard::DefaultAtr(), {0x53, 0x49, 0x43, 0, 0, 0, 0, 1}, 240, "12345678",
       [] { return std::make_shared<sim::SicryptCard>(); }, [] { return std::make_unique<vornik::CSicryptCard>(); }},
      {"mifare", 1, sim::MifareClassicCard::DefaultAtr(), Bytes(mifareId, mifareId + 8), 48, "123456",
       [] { return std::make_shared<sim::MifareClassicCard>(); }, [] { return std::make_unique<vornik::CMifareCard>(); }},
      {"desfire", 2, sim::DesfireCard::DefaultAtr(), Bytes(desfireId, desfireId + 8), 48, "12345678",
       [] { return std::make_shared<sim::DesfireCard>(); }, [] { return std::make_unique<vornik::CDESfireCard>(); }},
      {"qvba", 3, sim::JcopCard::DefaultAtr(), {0x12, 0x26, 0x4A, 0x43, 0x4F, 0x50, 0x00, 0x01}, 240, "12345678",
       [] { return std::make_shared<sim::JcopCard>(); }, [] { return std::make_unique<vornik::CQVBACard>(); }},
  };
}

void SetStrings(vornik::CSmartCard& c, const char* u, const char* d, const char* p) {
  std::memset(c.sUserName, 0, sizeof c.sUserName);
  std::memset(c.sDomain, 0, sizeof c.sDomain);
  std::memset(c.sPassword, 0, sizeof c.sPassword);
  std::strcpy(c.sUserName, u);
  std::strcpy(c.sDomain, d);
  std::strcpy(c.sPassword, p);
}

// The card classes' sessions against each emulator, as command sequences for the
// emulator target; and inputs of the card target that take each family through its flows.
void CardSeeds() {
  auto& env = fuzzcard::TheEnv();
  for (const auto& f : Families()) {
    auto emulator = f.emulator();
    auto recorder = std::make_shared<Recorder>(emulator);
    env.rm.InsertCard(fuzzcard::kReader, recorder);
    const auto session = [&](const std::function<void(vornik::CSmartCard&)>& body) {
      auto card = f.object();
      card->pReader = &env.reader;
      if (card->ConnectCard(fuzzcard::kReader, false) != 1) return;
      card->DetermineCardType();
      card->GetCID();
      card->SetPIN(reinterpret_cast<const BYTE*>(f.pin.data()), static_cast<int>(f.pin.size()));
      body(*card);
      card->DisConnectCardReset();
    };
    session([](vornik::CSmartCard& c) {  // enrollment
      c.CheckPINandState();
      SetStrings(c, "alice", "EXAMPLE", "Secret-1");
      c.EnrollCard();
    });
    session([](vornik::CSmartCard& c) {  // logon
      c.CheckPINandState();
      c.ReadCredentials();
    });
    session([](vornik::CSmartCard& c) {  // password written back, then the PIN changed
      c.CheckPINandState();
      c.ReadCredentials();
      c.UpdatePwd("Secret-2");
      c.SetNewPIN(reinterpret_cast<const BYTE*>("4711"), 4);
      c.ChangePIN();
    });
    session([](vornik::CSmartCard& c) {  // wrong PIN, then the reset
      c.SetPIN(reinterpret_cast<const BYTE*>("0000"), 4);
      c.CheckPINandState();
      c.ResetCard();
    });
    env.rm.RemoveCard(fuzzcard::kReader);

    Bytes emulatorSeed = {f.index};
    for (const auto& command : recorder->commands) {
      if (command.size() > 255) continue;
      emulatorSeed.push_back(static_cast<uint8_t>(command.size()));
      emulatorSeed.insert(emulatorSeed.end(), command.begin(), command.end());
    }
    Write("emulator", std::string(f.name) + "-flows", emulatorSeed);
    // The state after the flows, loaded before the same commands.
    Bytes stateSeed = {static_cast<uint8_t>(f.index | 0x80)};
    const Bytes state = emulator->SaveState();
    stateSeed.push_back(static_cast<uint8_t>(state.size() >> 8));
    stateSeed.push_back(static_cast<uint8_t>(state.size()));
    stateSeed.insert(stateSeed.end(), state.begin(), state.end());
    stateSeed.insert(stateSeed.end(), emulatorSeed.begin() + 1, emulatorSeed.end());
    Write("emulator", std::string(f.name) + "-state", stateSeed);

    // Card target: strings from the front, then the answer modes (3: the emulator's own),
    // the plan and the family read from the back.
    for (uint8_t plan : {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F}) {
      std::string front = "alice\\xEXAMPLE\\xSecret-1\\x4711\\xSecret-2\\x";
      Bytes seed(front.begin(), front.end());
      seed.insert(seed.end(), 96, 0x03);
      seed.push_back(plan);
      seed.push_back(f.index);
      char name[32];
      std::snprintf(name, sizeof name, "%s-plan%02x", f.name, plan);
      Write("card", name, seed);
    }

    // Record target: the area after enrollment under the family's key, with the key's
    // lengths read from the back.
    uint8_t area[vornik::kCredentialAreaMax] = {};
    vornik::EncodeRecord(f.atr.data(), f.atr.size(), f.cardId.data(), f.cardId.size(), "alice",
                         "EXAMPLE", "Secret-1", area, f.area);
    Bytes recordSeed = f.atr;
    recordSeed.insert(recordSeed.end(), f.cardId.begin(), f.cardId.end());
    recordSeed.insert(recordSeed.end(), area, area + f.area);
    recordSeed.push_back(static_cast<uint8_t>(f.cardId.size()));
    recordSeed.push_back(static_cast<uint8_t>(f.atr.size()));
    Write("record", f.name, recordSeed);

    // Virtual reader session: power on, get ATR, then the logon's commands as frames; the
    // chunk length (two bytes, high byte last) and the family index at the end.
    Bytes stream;
    const auto frame = [&](const Bytes& payload) {
      Bytes out;
      sim::vpcd::EncodeFrame(payload, &out);
      stream.insert(stream.end(), out.begin(), out.end());
    };
    frame({sim::vpcd::kPowerOn});
    frame({sim::vpcd::kGetAtr});
    for (size_t i = 0; i < recorder->commands.size() && stream.size() < 280; ++i) {
      if (!recorder->commands[i].empty()) frame(recorder->commands[i]);
    }
    const size_t n = stream.size() - 1;
    stream.push_back(static_cast<uint8_t>(n & 0xFF));
    stream.push_back(static_cast<uint8_t>(n >> 8));
    stream.push_back(f.index);
    Write("vpcd_frames", f.name, stream);
  }
}

Bytes Utf16(const std::wstring& text) {
  Bytes out = {0xFF, 0xFE};
  for (wchar_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
  }
  return out;
}

void PackSeeds() {
  std::wstring domain = L"EXAMPLE", user = L"alice", password = L"Secret-1", newPassword = L"Secret-2";
  KERB_INTERACTIVE_UNLOCK_LOGON logon{};
  BYTE* buffer = nullptr;
  DWORD size = 0;
  if (SUCCEEDED(vornik::KerbInteractiveUnlockLogonInit(domain.data(), user.data(), password.data(),
                                                        CPUS_UNLOCK_WORKSTATION, &logon)) &&
      SUCCEEDED(vornik::KerbInteractiveUnlockLogonPack(logon, &buffer, &size))) {
    for (uint8_t mode : {0, 1}) {
      Bytes seed(buffer, buffer + size);
      seed.push_back(mode);
      Write("unpack", mode ? "credui-unlock" : "unlock", seed);
    }
    CoTaskMemFree(buffer);
  }
  KERB_CHANGEPASSWORD_REQUEST request{};
  request.MessageType = KerbChangePasswordMessage;
  vornik::InitUnicodeStringFromWide(domain.data(), &request.DomainName);
  vornik::InitUnicodeStringFromWide(user.data(), &request.AccountName);
  vornik::InitUnicodeStringFromWide(password.data(), &request.OldPassword);
  vornik::InitUnicodeStringFromWide(newPassword.data(), &request.NewPassword);
  if (SUCCEEDED(vornik::KerbChangePasswordPack(request, &buffer, &size))) {
    Bytes seed(buffer, buffer + size);
    seed.push_back(3);
    Write("unpack", "change-password", seed);
    CoTaskMemFree(buffer);
  }
}

void TextSeeds() {
  const std::wstring reg =
      L"Windows Registry Editor Version 5.00\r\n\r\n"
      L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon]\r\n"
      L"\"Debug\"=hex:01\r\n\"OfferReset\"=hex:00\r\n\"MIFARE\"=hex:00,04\r\n"
      L"\"DESfire\"=hex:4c,4f,47\r\n\"SICRYPT\"=hex:50,00,50,01\r\n"
      L"\"StartWaitMs\"=dword:00001388\r\n\"User\"=\"alice\"\r\n"
      L"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      L"\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,\\\r\n  14,15\r\n"
      L"@=\"default \\\"quoted\\\" \\\\ text\"\r\n"
      L"\"Gone\"=-\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Old]\r\n; a comment\r\n";
  Write("reg_file", "utf16", Utf16(reg));
  std::string utf8;
  for (wchar_t c : reg) utf8.push_back(static_cast<char>(c));
  Write("reg_file", "utf8", utf8);

  Write("host_files", "accounts",
        std::string("\x00", 1) +
            "# user:domain:hash[:flags]\nalice:EXAMPLE:$6$salt$abcdefghijklmnopqrstuv\n"
            "bob::$y$j9T$salt$hash:disabled\ncarol:EXAMPLE:$5$s$h:expired,must-change\n");
  Write("host_files", "script",
        std::string("\x01", 1) +
            "insert\nwait 2s Enter your PIN\ntype 12345678\nenter\nexpect Successful Logon!\n"
            "expect-not Wrong\nremove\nplug\nunplug\ntab\nspace\nclick Change User PIN...\nsleep 500ms\n");
  Write("hex", "spaced", "3B 9C 96 81 31 FE 45 80");
  Write("hex", "colons", "de:ad:be:ef\n00\t11");
  Write("hex", "plain", "00A4040008A000000003000000");
}

// The brisco targets and the configuration store read their input from its end first
// (FuzzedDataProvider): the last byte picks the class, the bytes before it make each
// answer the emulator's own (3) and each text or length.
void BriscoSeeds() {
  static const char* const kClasses[] = {"sicrypt", "mifare", "desfire", "protos",
                                         "easysam", "idcos",  "jcop"};
  for (BYTE k = 0; k < 7; ++k) {
    Bytes seed(160, 0x03);
    for (size_t i = 0; i < seed.size(); i += 7) seed[i] = static_cast<BYTE>(i);  // the operations
    seed.push_back(k);
    Write("brisco_card", kClasses[k], seed);
  }
  Write("brisco_hex", "digits", std::string("3B9cfF0a\x01\x02\x03\x04\x05\x06\x07\x08") +
                                    "0102030405060708090A0B0C0D0E0F10" + "112233445566");
  Write("brisco_hex", "export-key", Bytes(96, 0x30));
  Bytes present(200, 0x01);  // every value present, REG_BINARY, one byte of 01
  Write("config_store", "present", present);
  Write("config_store", "missing", Bytes(64, 0x00));
  Bytes mixed;
  for (int i = 0; i < 240; ++i) mixed.push_back(static_cast<BYTE>(i * 37 + 11));
  Write("config_store", "mixed", mixed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  g_dir = argv[1];
  CardSeeds();
  PackSeeds();
  TextSeeds();
  BriscoSeeds();
  return 0;
}
