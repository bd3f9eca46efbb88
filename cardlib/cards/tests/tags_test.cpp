// CDESfireCard, CMifare and CTagWrapper against scripted cards: command bytes, the
// arguments refused before sending, the answer rules.
#include <gtest/gtest.h>

#include <cstring>

#include "cardlib/cards/desfire_card.h"
#include "cardlib/cards/mifare.h"
#include "cardlib/cards/tests/card_scripts.h"

namespace brisco_test {
namespace {

using brisco::CDESfireCard;
using brisco::CMifare;
using brisco::CTagWrapper;

const sim::Bytes kDesfireAtr = sim::Hex("3B 81 80 01 80 80");
const sim::Bytes kMifareAtr = sim::Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A");

class TagScripts : public CardScripts {};

TEST_F(TagScripts, Desfire) {
  Run<CDESfireCard>(
      {
          {"SelectFile with a 4-character AID is refused", {},
           [](CDESfireCard& d) { std::wstring a; return d.SelectFile(L"4C4F", a); }, false},
          {"SelectFile with an 8-character AID is refused", {},
           [](CDESfireCard& d) { std::wstring a; return d.SelectFile(L"4C4F4701", a); }, false},
          {"SelectFile with a non-hex AID is refused", {},
           [](CDESfireCard& d) { std::wstring a; return d.SelectFile(L"4C4F4X", a); }, false},
          {"SelectFile: 9 bytes, 91 00", {{"90 5A 00 00 03 4C 4F 47 00", "91 00", "select"}},
           [](CDESfireCard& d) {
             std::wstring a;
             const bool ok = d.SelectFile(L"4C4F47", a);
             EXPECT_EQ(a, L"ConBcdToAscii: Limits Error !");
             return ok;
           }, true},
          {"SelectFile answered 91 AF fails", {{"90 5A 00 00 03 4C 4F 47 00", "91 AF", "select"}},
           [](CDESfireCard& d) { std::wstring a; return d.SelectFile(L"4C4F47", a); }, false},
          {"GetSerialNumber", {{"FF CA 00 00 00", "04 11 22 33 44 55 66 90 00", "UID"}},
           [](CDESfireCard& d) {
             std::wstring s;
             const bool ok = d.GetSerialNumber(s);
             EXPECT_EQ(s, L"04112233445566");
             EXPECT_EQ(d.ucSerialNumber[6], 0x66);
             EXPECT_EQ(d.ucSerialNumber[7], 0x00);
             return ok;
           }, true},
          {"GetSerialNumber without data fails", {{"FF CA 00 00 00", "90 00", "UID"}},
           [](CDESfireCard& d) { std::wstring s; return d.GetSerialNumber(s); }, false},
          {"Authenticate_Init answered 91 AF: the 8 encrypted bytes",
           {{"90 0A 00 00 01 00", Seq(8, 0xE0) + "91 AF", "authenticate"}},
           [](CDESfireCard& d) {
             BYTE out[256];
             int n = 0;
             const bool ok = d.Authenticate_Init(0x00, out, &n);
             EXPECT_EQ(n, 8);
             EXPECT_EQ(out[7], 0xE7);
             return ok;
           }, true},
          {"Authenticate_Init answered 91 AE fails", {{"90 0A 00 00 01 02", "91 AE", "authenticate"}},
           [](CDESfireCard& d) { BYTE out[256]; int n = 0; return d.Authenticate_Init(0x02, out, &n); }, false},
          {"Authenticate_AES_Init with Le", {{"90 AA 00 00 01 01 00", Seq(16) + "91 AF", "authenticate"}},
           [](CDESfireCard& d) { BYTE out[256]; int n = 0; const bool ok = d.Authenticate_AES_Init(1, out, &n);
             EXPECT_EQ(n, 16); return ok; }, true},
          {"Authenticate_Fin: 91 00, the answer replaces the data",
           {{"90 AF 00 00 10 " + Seq(16) + "00", "AA BB CC DD EE FF 00 11 91 00", "final"}},
           [](CDESfireCard& d) {
             BYTE data[256];
             for (int i = 0; i < 16; ++i) data[i] = static_cast<BYTE>(i);
             int n = 16;
             const bool ok = d.Authenticate_Fin(data, &n);
             EXPECT_EQ(n, 8);
             EXPECT_EQ(data[0], 0xAA);
             return ok;
           }, true},
          {"Authenticate_Fin answered 91 AF fails (the card waits for more)",
           {{"90 AF 00 00 02 01 02 00", "91 AF", "final"}},
           [](CDESfireCard& d) { BYTE data[256] = {1, 2}; int n = 2; return d.Authenticate_Fin(data, &n); }, false},
          {"Authenticate_Fin of 251 bytes is refused", {},
           [](CDESfireCard& d) { BYTE data[256] = {}; int n = 251; return d.Authenticate_Fin(data, &n); }, false},
          {"CreateApplication with settings length 0: 2B 03",
           {{"90 CA 00 00 05 01 02 03 2B 03 00", "91 00", "create"}},
           [](CDESfireCard& d) { BYTE aid[] = {1, 2, 3}; return d.CreateApplication(aid, nullptr, 0); }, true},
          {"CreateApplication with one settings byte", {{"90 CA 00 00 05 01 02 03 0F 03 00", "91 00", "create"}},
           [](CDESfireCard& d) { BYTE aid[] = {1, 2, 3}, s[] = {0x0F}; return d.CreateApplication(aid, s, 1); }, true},
          {"CreateApplication with both", {{"90 CA 00 00 05 01 02 03 0F 82 00", "91 00", "create"}},
           [](CDESfireCard& d) { BYTE aid[] = {1, 2, 3}, s[] = {0x0F, 0x82}; return d.CreateApplication(aid, s, 2); },
           true},
          {"CreateApplication answered 91 AF fails", {{"90 CA 00 00 05 01 02 03 2B 03 00", "91 AF", "create"}},
           [](CDESfireCard& d) { BYTE aid[] = {1, 2, 3}; return d.CreateApplication(aid, nullptr, 0); }, false},
          {"CreateApplication with 3 settings bytes is refused", {},
           [](CDESfireCard& d) { BYTE aid[] = {1, 2, 3}, s[] = {1, 2, 3}; return d.CreateApplication(aid, s, 3); },
           false},
          {"ReadData: offset and length least significant byte first",
           {{"90 BD 00 00 07 02 45 23 01 10 00 00 00", Seq(16) + "91 00", "read"}},
           [](CDESfireCard& d) {
             BYTE out[256];
             int n = 0;
             const bool ok = d.ReadData(0x02, 0xFF012345, 0x10, out, &n);
             EXPECT_EQ(n, 16);
             return ok;
           }, true},
          {"ReadData answered 91 AF delivers the frame and reports a partial read",
           {{"90 BD 00 00 07 00 00 00 00 00 00 00 00", Seq(59) + "91 AF", "read"}},
           [](CDESfireCard& d) {
             BYTE out[256];
             int n = 0;
             const bool ok = d.ReadData(0, 0, 0, out, &n);
             EXPECT_EQ(n, 59);
             EXPECT_EQ(d.ucResponse[d.iResponseLen - 1], 0xAF);
             return ok;
           }, false},
          {"ReadData answered 91 BE fails", {{"90 BD 00 00 07 00 00 00 00 30 00 00 00", "91 BE", "read"}},
           [](CDESfireCard& d) { BYTE out[256]; int n = 0; return d.ReadData(0, 0, 0x30, out, &n); }, false},
          {"WriteData: Lc = data + 7, 91 00",
           {{"90 3D 00 00 0A 01 04 00 00 03 00 00 AA BB CC 00", "91 00", "write"}},
           [](CDESfireCard& d) { BYTE data[256] = {0xAA, 0xBB, 0xCC}; int n = 3;
             const bool ok = d.WriteData(0x01, 4, 3, data, &n);
             EXPECT_EQ(n, 0);
             return ok; }, true},
          {"WriteData answered 91 AF fails (the card waits for more frames)",
           {{"90 3D 00 00 0A 01 00 00 00 02 00 00 AA BB CC 00", "91 AF", "write"}},
           [](CDESfireCard& d) { BYTE data[256] = {0xAA, 0xBB, 0xCC}; int n = 3; return d.WriteData(1, 0, 2, data, &n); },
           false},
          {"WriteData with a length field larger than the data is refused", {},
           [](CDESfireCard& d) { BYTE data[256] = {}; int n = 3; return d.WriteData(1, 0, 4, data, &n); }, false},
          {"WriteData of 244 bytes is refused", {},
           [](CDESfireCard& d) { BYTE data[256] = {}; int n = 244; return d.WriteData(1, 0, 244, data, &n); }, false},
          {"WriteData of 243 bytes fits",
           {{"90 3D 00 00 FA 01 00 00 00 F3 00 00 " + Seq(243) + "00", "91 00", "write"}},
           [](CDESfireCard& d) { BYTE data[256]; for (int i = 0; i < 243; ++i) data[i] = static_cast<BYTE>(i);
             int n = 243; return d.WriteData(1, 0, 243, data, &n); }, true},
          {"Commit", {{"90 C7 00 00 00", "91 00", "commit"}}, [](CDESfireCard& d) { return d.Commit(); }, true},
          {"Commit answered 91 AF fails", {{"90 C7 00 00 00", "91 AF", "commit"}},
           [](CDESfireCard& d) { return d.Commit(); }, false},
          {"Commit answered 91 0C fails", {{"90 C7 00 00 00", "91 0C", "commit"}},
           [](CDESfireCard& d) { return d.Commit(); }, false},
          {"the inherited slots do nothing", {},
           [](CDESfireCard& d) {
             std::wstring t;
             BYTE b[4];
             int n = 4;
             return d.VerifyPIN(t, 1) || d.GenerateRandom(t, 8) || d.ReadTagData(b, &n) ||
                    d.WriteTagData(b, &n) || d.SetSAM(nullptr);
           }, false},
      },
      kDesfireAtr);
}

// A sector trailer: key A, access bytes, general-purpose byte, key B.
std::string Trailer(const char* access) {
  return "FF FF FF FF FF FF " + std::string(access) + " 69 FF FF FF FF FF FF ";
}

TEST_F(TagScripts, Mifare) {
  const std::string key = "A0 A1 A2 A3 A4 A5";
  std::vector<ScriptedCase<CMifare>> cases = {
      {"ReadBinary before any Authenticate is refused", {},
       [](CMifare& m) { BYTE out[48]; int n = 48; return m.ReadBinary(out, &n); }, false},
      {"UpdateBinary before any Authenticate is refused", {},
       [](CMifare& m) { BYTE d[16] = {}; int n = 16; return m.UpdateBinary(d, &n); }, false},
      {"LoadKey", {{"FF 82 00 01 06 " + key, "90 00", "load key"}},
       [](CMifare& m) { BYTE k[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}; return m.LoadKey(0x01, k, 0x00); }, true},
      {"Authenticate sector 1, then read its three blocks",
       {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"},
        {"FF B0 00 04 10", Seq(16, 0x00) + "90 00", "block 4"},
        {"FF B0 00 05 10", Seq(16, 0x10) + "90 00", "block 5"},
        {"FF B0 00 06 10", Seq(16, 0x20) + "90 00", "block 6"}},
       [](CMifare& m) {
         if (!m.Authenticate(1, CMifare::kKeyA, 0)) return false;
         EXPECT_EQ(m.m_nAuthSector, 1);
         BYTE out[48];
         int n = 48;
         const bool ok = m.ReadBinary(out, &n);
         EXPECT_EQ(out[47], 0x2F);
         EXPECT_EQ(n, 48);
         return ok;
       }, true},
      {"ReadBinary of another length than 48 is refused",
       {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"}},
       [](CMifare& m) { BYTE out[64]; int n = 32; return m.Authenticate(1, 0x60, 0) && m.ReadBinary(out, &n); },
       false},
      {"ReadBinary with a short block answer fails",
       {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"},
        {"FF B0 00 04 10", Seq(8) + "90 00", "block 4"}},
       [](CMifare& m) { BYTE out[48]; int n = 48; return m.Authenticate(1, 0x60, 0) && m.ReadBinary(out, &n); },
       false},
      {"a failed Authenticate clears the authenticated sector",
       {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate 1"},
        {"FF 86 00 00 05 01 00 08 61 01", "63 00", "authenticate 2, wrong key"}},
       [](CMifare& m) {
         EXPECT_TRUE(m.Authenticate(1, CMifare::kKeyA, 0));
         const bool ok = m.Authenticate(2, CMifare::kKeyB, 1);
         EXPECT_EQ(m.m_nAuthSector, CMifare::kNoSector);
         BYTE out[48];
         int n = 48;
         EXPECT_FALSE(m.ReadBinary(out, &n)) << "and nothing is read from the old sector";
         return ok;
       }, false},
      {"sector 31 is block 124", {{"FF 86 00 00 05 01 00 7C 60 00", "90 00", "authenticate"}},
       [](CMifare& m) { return m.Authenticate(31, 0x60, 0); }, true},
      {"sector 32 of a 4K card is block 128, sector 39 block 240",
       {{"FF 86 00 00 05 01 00 80 60 00", "90 00", "authenticate 32"},
        {"FF 86 00 00 05 01 00 F0 60 00", "90 00", "authenticate 39"},
        {"FF B0 00 F0 10", Seq(16) + "90 00", "block 240"},
        {"FF B0 00 F1 10", Seq(16) + "90 00", "block 241"},
        {"FF B0 00 F2 10", Seq(16) + "90 00", "block 242"}},
       [](CMifare& m) { BYTE out[48]; int n = 48;
         return m.Authenticate(32, 0x60, 0) && m.Authenticate(39, 0x60, 0) && m.ReadBinary(out, &n); }, true},
      {"sector 40 and above (70 among them) are refused", {},
       [](CMifare& m) { return m.Authenticate(40, 0x60, 0) || m.Authenticate(70, 0x60, 0); }, false},
      {"UpdateBinary of 64 bytes writes four blocks, the trailer last",
       {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"},
        {"FF D6 00 04 10 " + Seq(16), "90 00", "block 4"},
        {"FF D6 00 05 10 " + Seq(16, 16), "90 00", "block 5"},
        {"FF D6 00 06 10 " + Seq(16, 32), "90 00", "block 6"},
        {"FF D6 00 07 10 " + Trailer("FF 07 80"), "90 00", "trailer"}},
       [](CMifare& m) {
         BYTE d[64];
         for (int i = 0; i < 48; ++i) d[i] = static_cast<BYTE>(i);
         const sim::Bytes t = sim::Hex(Trailer("FF 07 80"));
         std::memcpy(d + 48, t.data(), 16);
         int n = 64;
         const bool ok = m.Authenticate(1, 0x60, 0) && m.UpdateBinary(d, &n);
         EXPECT_EQ(n, 64);
         return ok;
       }, true},
      {"UpdateBinary of a trailer with inconsistent access bits is refused",
       {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"}},
       [](CMifare& m) {
         BYTE d[64] = {};
         const sim::Bytes t = sim::Hex(Trailer("FF 07 81"));
         std::memcpy(d + 48, t.data(), 16);
         int n = 64;
         return m.Authenticate(1, 0x60, 0) && m.UpdateBinary(d, &n);
       }, false},
      {"UpdateBinary of 80 bytes is refused", {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"}},
       [](CMifare& m) { BYTE d[80] = {}; int n = 80; return m.Authenticate(1, 0x60, 0) && m.UpdateBinary(d, &n); },
       false},
      {"UpdateBinary of 20 bytes is refused", {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"}},
       [](CMifare& m) { BYTE d[32] = {}; int n = 20; return m.Authenticate(1, 0x60, 0) && m.UpdateBinary(d, &n); },
       false},
      {"UpdateBinary of 0 bytes sends nothing", {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"}},
       [](CMifare& m) { BYTE d[1] = {}; int n = 0; return m.Authenticate(1, 0x60, 0) && m.UpdateBinary(d, &n); },
       true},
      {"UpdateBinary stops at the first refused block",
       {{"FF 86 00 00 05 01 00 04 60 00", "90 00", "authenticate"},
        {"FF D6 00 04 10 " + Seq(16), "90 00", "block 4"},
        {"FF D6 00 05 10 " + Seq(16, 16), "69 86", "block 5 refused"}},
       [](CMifare& m) { BYTE d[48]; for (int i = 0; i < 48; ++i) d[i] = static_cast<BYTE>(i); int n = 48;
         return m.Authenticate(1, 0x60, 0) && m.UpdateBinary(d, &n); }, false},
      {"GetSerialNumber", {{"FF CA 00 00 00", "4D 46 31 4B 90 00", "UID"}},
       [](CMifare& m) { std::wstring s; const bool ok = m.GetSerialNumber(s); EXPECT_EQ(s, L"4D46314B"); return ok; },
       true},
      {"ReadTagData and WriteTagData do nothing", {},
       [](CMifare& m) { BYTE b[4]; int n = 4; return m.ReadTagData(b, &n) || m.WriteTagData(b, &n); }, false},
  };
  Run<CMifare>(cases, kMifareAtr);
}

TEST_F(TagScripts, GetCardTypeByName) {
  struct Case {
    sim::Bytes atr;
    bool result;
    BYTE type;
  } cases[] = {
      {kMifareAtr, true, CTagWrapper::kTagMifare1k},
      {kDesfireAtr, true, CTagWrapper::kTagDesfire},
      {kSicryptAtr, false, 0x77},                   // another name
      {sim::Hex("3B 02 14 50"), false, 0x77},       // no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ToHex(c.atr));
    rm.RemoveCard(kScriptReader);
    ASSERT_TRUE(rm.InsertCard(kScriptReader, std::make_shared<sim::ScriptedCard>(c.atr, std::vector<sim::ScriptStep>{})));
    CTagWrapper tag;
    ASSERT_TRUE(tag.ConnectCard(kScriptReader, 0));
    BYTE type = 0x77;
    EXPECT_EQ(tag.GetCardType(&type), c.result);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(tag.ucATR[0], 0x3B) << "the ATR is read into ucATR";
  }
}

}  // namespace
}  // namespace brisco_test
