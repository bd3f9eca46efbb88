// Each emulated card family answers the same through vornik-vicc and a real pcscd as in
// the in-process simulator: the ATR, the card name the database gives it, and a short
// sequence of its commands, with the card personalised by vornik-vicc's options on one
// side and by the emulator's own personalisation on the other.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/card_database.h"
#include "os/pcsc.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/protos.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"
#include "sim/secure_module.h"
#include "sim/sicrypt_card.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

struct FamilyCase {
  const char* name;
  std::vector<std::string> viccArgs;
  std::function<std::shared_ptr<sim::Card>()> make;
  std::vector<std::string> commands;
};

std::string Repeat(const std::string& hexByte, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += hexByte;
  return s;
}

const std::vector<FamilyCase>& Cases() {
  static const std::vector<FamilyCase> cases = {
      {"Mifare",
       {"--card", "mifare", "--identifier", "01020304", "--pin", "4711", "--record", "800141"},
       [] {
         sim::MifareClassicCard::Personalisation p;
         p.uid = sim::Hex("01 02 03 04");
         p.pin = "4711";
         p.record = sim::Hex("80 01 41");
         return std::make_shared<sim::MifareClassicCard>(p);
       },
       {"FFCA000000", "FF82200106343731310000", "FF82000106343731310000", "FF86000005 0100046001", "FFB0000400", "FFB0000710",
        "FFD6000510" + Repeat("11", 16), "FFB0000420", "FF86000005 0100086001"}},
      {"Desfire",
       {"--card", "desfire", "--identifier", "04112233445566", "--path", "010203"},
       [] {
         sim::DesfireCard::Personalisation p;
         p.uid = sim::Hex("04 11 22 33 44 55 66");
         p.aid = sim::Hex("01 02 03");
         return std::make_shared<sim::DesfireCard>(p);
       },
       {"FFCA000000", "9060000000", "90AF000000", "90AF000000", "905A0000034C4F4700",
        "905A00000301020300", "90BD0000070000000030000000", "90AA0000010500", "906F000000",
        "90F500000100 00"}},
      {"Qvba",
       {"--card", "qvba", "--identifier", "0102030405060708", "--blocked"},
       [] {
         sim::JcopCard::Personalisation p;
         p.identifier = sim::Hex("01 02 03 04 05 06 07 08");
         p.blocked = true;
         return std::make_shared<sim::JcopCard>(p);
       },
       {"00A4040005A00000000300", "00CA9F7F00", "00A4040005F04148430400", "0020000100",
        "00200000083132333435363738", "90B00000F0"}},
      {"QvbaEnrolled",
       {"--card", "qvba", "--pin", "4711", "--record", "80014181008201 42"},
       [] {
         sim::JcopCard::Personalisation p;
         p.pin = "4711";
         p.record = sim::Hex("80 01 41 81 00 82 01 42");
         return std::make_shared<sim::JcopCard>(p);
       },
       {"00A4040005F04148430400", "0020000100", "002000000834373131FFFFFFFF", "90B0000010",
        "00240000120834373131FFFFFFFF0831FFFFFFFFFFFFFF", "0020000100"}},
      {"SicryptBlocked",
       {"--card", "sicrypt", "--blocked", "--record", "800141"},
       [] {
         auto card = std::make_shared<sim::SicryptCard>();
         sim::Bytes area = sim::Hex("80 01 41");
         area.resize(240, 0x00);
         card->SetFileContent(sim::kSicryptCredentialPath, area);
         for (int i = 0; i < 3; ++i) card->Transmit(sim::Hex("00 20 00 01 08 30 30 30 30 30 30 30 30"));
         card->Reset();
         return card;
       },
       {"0020000100", "00200001083132333435363738", "00A408040450005001", "00B0000003"}},
      {"Protos",
       {"--card", "protos"},
       [] { return std::make_shared<sim::ProtosModule>(); },
       {"00A40804023F00", "003C0200", "0020000100", "90C4000012000100000000000000000000000000000000",
        "00200001083132333435363738", "90C4000012000100000000000000000000000000000000",
        "900C00000E900200019408 0001020304050607", "90700000049002 0001", "90AC0000"}},
      {"EasySam",
       {"--card", "easysam"},
       [] { return std::make_shared<sim::SecureModuleCard>(sim::SecureModuleCard::Personalisation{}); },
       {"00A40800020003", "00B000000A", "00D8000213020101" + Repeat("11", 16), "0069000202",
        "00A4080002A700", "009E0000"}},
      {"IdCos",
       {"--card", "idcos"},
       [] { return std::shared_ptr<sim::Card>(sim::MakeCard("idcos")); },
       {"00A40800022FE2", "00C0000000", "00B000000A", "00A40800022FE2", "00B0000004", "009E0000"}},
  };
  return cases;
}

// ATR, card name and every command's answer, through api on reader.
std::vector<std::string> Transcript(os::PcscApi& api, const std::wstring& reader,
                                    const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  SCARDCONTEXT ctx = 0;
  EXPECT_EQ(api.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  const LONG rv = api.SCardConnectW(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx,
                                    &card, &protocol);
  out.push_back("Connect " + std::to_string(rv) + " protocol " + std::to_string(protocol));
  if (rv == SCARD_S_SUCCESS) {
    BYTE atr[36];
    DWORD atrLen = sizeof(atr), state = 0, proto = 0, namesLen = 0;
    api.SCardStatusW(card, nullptr, &namesLen, &state, &proto, atr, &atrLen);
    out.push_back("ATR " + Hex(atr, atrLen));
    wchar_t names[512];
    DWORD len = 512;
    const LONG lr = api.SCardListCardsW(ctx, atr, nullptr, 0, names, &len);
    out.push_back("ListCards " + std::to_string(lr) + " " +
                  (lr == SCARD_S_SUCCESS ? Narrow(names) : std::string()));
    for (const std::string& c : commands) {
      const sim::Bytes cmd = FromHex(c);
      BYTE recv[300];
      DWORD recvLen = sizeof(recv);
      const LONG tr = api.SCardTransmit(card, os::PciFor(protocol), cmd.data(),
                                        static_cast<DWORD>(cmd.size()), nullptr, recv, &recvLen);
      out.push_back(Hex(cmd) + " -> " +
                    (tr == SCARD_S_SUCCESS ? Hex(recv, recvLen) : "status " + std::to_string(tr)));
    }
    api.SCardDisconnect(card, SCARD_RESET_CARD);
  }
  api.SCardReleaseContext(ctx);
  return out;
}

class EmulatorContract : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(EmulatorContract, SameAnswersThroughPcscdAsInTheSimulator) {
  const FamilyCase& c = GetParam();
  std::vector<std::string> simulated;
  {
    sim::ResourceManager rm;
    const std::wstring reader = L"Vornik Virtual PCD 00 00";
    rm.AddReader(reader);
    os::CardDatabase db;
    std::string error;
    ASSERT_TRUE(db.LoadFile(VORNIK_CARD_DATABASE_FILE, &error)) << error;
    rm.SetCardDatabase(std::move(db));
    ASSERT_TRUE(rm.InsertCard(reader, c.make()));
    simulated = Transcript(rm, reader, c.commands);
  }
  ITEST_REQUIRE_DAEMON(daemon);
  Vicc vicc;
  std::string error;
  ASSERT_TRUE(InsertCard(*daemon, vicc, 0, c.viccArgs, &error)) << error;
  const std::vector<std::string> real = Transcript(os::PlatformPcsc(), daemon->ReaderName(0), c.commands);
  EXPECT_TRUE(RemoveCard(*daemon, vicc, 0, &error)) << error << vicc.Log();
  if (std::getenv("VORNIK_CONTRACT_DUMP") != nullptr) {
    for (const auto& line : real) std::printf("%s\n", line.c_str());
  }
  ASSERT_EQ(simulated.size(), real.size());
  for (size_t i = 0; i < real.size(); ++i) EXPECT_EQ(simulated[i], real[i]) << "line " << i;
  // The answers are the emulator's, not an error of the stack.
  for (size_t i = 3; i < real.size(); ++i) EXPECT_EQ(real[i].find("status"), std::string::npos) << real[i];
}

INSTANTIATE_TEST_SUITE_P(Families, EmulatorContract, ::testing::ValuesIn(Cases()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace itest
