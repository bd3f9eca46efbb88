// CSICRYPTUserCard, CSecurityModule, CEasySAM and CidCOS against scripted cards: command
// bytes, refused arguments, answer rules, and the MACs of the key-file and update
// commands checked against OpenSSL's two-key triple-DES CBC.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "cardlib/cards/easysam.h"
#include "cardlib/cards/idcos.h"
#include "cardlib/cards/security_module.h"
#include "cardlib/cards/sicrypt_user_card.h"
#include "cardlib/cards/tests/card_scripts.h"

namespace brisco_test {
namespace {

using brisco::CEasySAM;
using brisco::CidCOS;
using brisco::CSecurityModule;
using brisco::CSICRYPTUserCard;

class ModuleScripts : public CardScripts {};

// The oracle: the last block of DES-EDE (K1 K2 K1) CBC with IV zero, by OpenSSL.
sim::Bytes OracleMac(const sim::Bytes& input, const sim::Bytes& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[8] = {};
  std::vector<unsigned char> out(input.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key.data(), iv), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  return sim::Bytes(out.begin() + n - 8, out.begin() + n);
}

const sim::Bytes kMacKey = sim::Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");

TEST_F(ModuleScripts, SicryptUserCard) {
  using C = CSICRYPTUserCard;
  std::vector<ScriptedCase<C>> cases = {
      {"SelectFile: path, the answer replaces it", {{"00 A4 08 04 04 50 00 50 01", "90 00", "select"}},
       [](C& c) { BYTE p[256] = {0x50, 0x00, 0x50, 0x01}; int n = 4; const bool ok = c.SelectFile(p, &n);
         EXPECT_EQ(n, 0); return ok; }, true},
      {"SelectFile without a buffer is refused", {},
       [](C& c) { int n = 2; return c.SelectFile(nullptr, &n); }, false},
      {"SelectFile of 256 bytes is refused", {},
       [](C& c) { BYTE p[256] = {}; int n = 256; return c.SelectFile(p, &n); }, false},
      {"ReadBinary: Le the low byte of the length", {{"00 B0 00 00 0A", Seq(10) + "90 00", "read"}},
       [](C& c) { BYTE o[10]; int n = 10; const bool ok = c.ReadBinary(o, &n); EXPECT_EQ(o[9], 9); return ok; }, true},
      {"ReadBinary answered with more than asked is refused", {{"00 B0 00 00 04", Seq(6) + "90 00", "read"}},
       [](C& c) { BYTE o[4]; int n = 4; return c.ReadBinary(o, &n); }, false},
      {"UpdateBinary", {{"00 D6 00 00 03 01 02 03", "90 00", "update"}},
       [](C& c) { BYTE d[256] = {1, 2, 3}; int n = 3; const bool ok = c.UpdateBinary(d, &n); EXPECT_EQ(n, 0); return ok; },
       true},
      {"ReadRecord: exactly 4 bytes", {{"00 B2 01 04 04", "00 00 01 00 90 00", "record"}},
       [](C& c) { BYTE o[4] = {}; const bool ok = c.ReadRecord(o); EXPECT_EQ(o[2], 1); return ok; }, true},
      {"ReadRecord answered with 3 bytes fails", {{"00 B2 01 04 04", "00 01 00 90 00", "record"}},
       [](C& c) { BYTE o[4] = {}; return c.ReadRecord(o); }, false},
      {"Decrement: 9 bytes, the new value back", {{"90 30 01 04 04 00 00 00 05", "00 00 00 5B 90 00", "decrement"}},
       [](C& c) { BYTE v[4] = {0, 0, 0, 5}; const bool ok = c.Decrement(v); EXPECT_EQ(v[3], 0x5B); return ok; }, true},
      {"Decrement answered with 5 bytes fails", {{"90 30 01 04 04 00 00 00 05", "00 00 00 00 5B 90 00", "decrement"}},
       [](C& c) { BYTE v[4] = {0, 0, 0, 5}; const bool ok = c.Decrement(v); EXPECT_EQ(v[3], 5); return ok; }, false},
      {"Decrement without a buffer is refused", {}, [](C& c) { return c.Decrement(nullptr); }, false},
      {"GenerateRandom as text", {{"00 84 00 00 08", Seq(8, 0xA0) + "90 00", "challenge"}},
       [](C& c) { std::wstring r; const bool ok = c.GenerateRandom(r, 8); EXPECT_EQ(r, SeqText(8, 0xA0)); return ok; }, true},
      {"GenerateRandom as text answered 90 00 alone fails", {{"00 84 00 00 08", "90 00", "challenge"}},
       [](C& c) { std::wstring r; return c.GenerateRandom(r, 8); }, false},
      {"GenerateRandom as bytes answered short fails", {{"00 84 00 00 08", Seq(4) + "90 00", "challenge"}},
       [](C& c) { BYTE o[8]; return c.GenerateRandom(o, 8); }, false},
      {"GenerateRandom as bytes", {{"00 84 00 00 02", "AB CD 90 00", "challenge"}},
       [](C& c) { BYTE o[2]; const bool ok = c.GenerateRandom(o, 2); EXPECT_EQ(o[1], 0xCD); return ok; }, true},
      {"ExternalAuthenticate", {{"00 82 00 01 08 " + Seq(8), "90 00", "external"}},
       [](C& c) { BYTE d[8]; for (int i = 0; i < 8; ++i) d[i] = static_cast<BYTE>(i); return c.ExternalAuthenticate(0, 1, d, 8); },
       true},
      {"InternalAuthenticate: the answer replaces the data", {{"00 88 00 02 08 " + Seq(8), Seq(8, 0x80) + "90 00", "internal"}},
       [](C& c) { BYTE d[256]; for (int i = 0; i < 8; ++i) d[i] = static_cast<BYTE>(i);
         const bool ok = c.InternalAuthenticate(0, 2, d, 8); EXPECT_EQ(d[0], 0x80); return ok; }, true},
      {"VerifyPIN answered 63 C0: \"00\"", {{"00 20 00 01 08 31 32 33 34 35 36 37 38", "63 C0", "verify"}},
       [](C& c) { std::wstring p = L"12345678"; const bool ok = c.VerifyPIN(p, 1); EXPECT_EQ(p, L"00"); return ok; }, false},
      {"VerifyPIN answered 63 00: empty", {{"00 20 00 01 08 31 32 33 34 35 36 37 38", "63 00", "verify"}},
       [](C& c) { std::wstring p = L"12345678"; const bool ok = c.VerifyPIN(p, 1); EXPECT_EQ(p, L""); return ok; }, false},
      {"VerifyPIN answered 63 C1: \"01\"", {{"00 20 00 01 08 31 FF FF FF FF FF FF FF", "63 C1", "verify"}},
       [](C& c) { std::wstring p = L"1"; const bool ok = c.VerifyPIN(p, 1); EXPECT_EQ(p, L"01"); return ok; }, false},
      {"VerifyPIN", {{"00 20 00 01 08 31 32 33 34 35 36 37 38", "90 00", "verify"}},
       [](C& c) { std::wstring p = L"12345678"; const bool ok = c.VerifyPIN(p, 1); EXPECT_EQ(p, L""); return ok; }, true},
      {"ChangePIN: 21 bytes in the card's class", {{"90 24 00 01 10 31 32 FF FF FF FF FF FF 33 34 FF FF FF FF FF FF", "90 00", "change"}},
       [](C& c) { std::wstring o = L"12", n = L"34"; return c.ChangePIN(o, 1, n); }, true},
      {"ChangePIN refused empties the old PIN", {{"90 24 00 01 10 31 32 FF FF FF FF FF FF 33 34 FF FF FF FF FF FF", "63 C2", "change"}},
       [](C& c) { std::wstring o = L"12", n = L"34"; const bool ok = c.ChangePIN(o, 1, n); EXPECT_EQ(o, L""); return ok; }, false},
      {"GetSerialNumber: bytes 2-9 as %02x",
       {{"00 A4 08 04 02 00 03", "90 00", "select"}, {"00 B0 00 00 0A", "01 08 01 0A 00 FF 10 20 30 40 90 00", "read"}},
       [](C& c) { std::wstring s; const bool ok = c.GetSerialNumber(s); EXPECT_EQ(s, L"010a00ff10203040"); return ok; }, true},
      {"GetSerialNumber with a short file fails",
       {{"00 A4 08 04 02 00 03", "90 00", "select"}, {"00 B0 00 00 0A", "01 08 01 0A 62 82", "read"}},
       [](C& c) { std::wstring s; return c.GetSerialNumber(s); }, false},
  };
  Run<C>(cases);
}

TEST_F(ModuleScripts, SecurityModuleSerial) {
  Run<CSecurityModule>({
      {"bytes 2-9 as %x: 01 0A give 1a",
       {{"00 A4 08 04 02 00 03", "6F 03 82 01 01 90 00", "select, with an FCI"},
        {"00 B0 00 00 0A", "01 08 01 0A 00 FF 10 20 30 04 90 00", "the file's 10 bytes"}},
       [](CSecurityModule& m) { std::wstring s; const bool ok = m.GetSerialNumber(s);
         EXPECT_EQ(s, L"1a0ff1020304"); return ok; }, true},
      {"an answer of fewer than 10 bytes fails",
       {{"00 A4 08 04 02 00 03", "90 00", "select"}, {"00 B0 00 00 0A", "01 08 01 0A 90 00", "read"}},
       [](CSecurityModule& m) { std::wstring s; return m.GetSerialNumber(s); }, false},
      {"a refused select stops it", {{"00 A4 08 04 02 00 03", "6A 82", "select"}},
       [](CSecurityModule& m) { std::wstring s; return m.GetSerialNumber(s); }, false},
  });
}

template <typename M>
std::vector<ScriptedCase<M>> CommonModuleCases() {
  const sim::Bytes key = kMacKey;
  // LoadKeyFileEx of 3 bytes: 16 bytes sent, the MAC over the 8 before it.
  const sim::Bytes head3 = sim::Hex("00 D8 02 01 0B 11 22 33");
  const std::string mac3 = sim::ToHex(OracleMac(head3, key));
  const sim::Bytes head11 = sim::Hex("00 D8 00 07 13 " + Seq(11));
  const std::string mac11 = sim::ToHex(OracleMac(head11, key));
  // UpdateBinaryEx of 3 bytes: the MAC over 16 bytes, 8 of them zero padding.
  const sim::Bytes update3 = sim::Hex("00 D6 00 00 0B 11 22 33 00 00 00 00 00 00 00 00");
  const std::string umac3 = sim::ToHex(OracleMac(update3, key));
  // UpdateBinaryEx of 4 bytes: 9 bytes, padded with 7 zeros to 16.
  const sim::Bytes update4 = sim::Hex("00 D6 00 00 0C 11 22 33 44 00 00 00 00 00 00 00");
  const std::string umac4 = sim::ToHex(OracleMac(update4, key));
  return {
      {"ExternalAuthenticate: 21 bytes", {{"00 82 01 05 10 " + Seq(16), "90 00", "external"}},
       [](M& m) { BYTE c[16]; for (int i = 0; i < 16; ++i) c[i] = static_cast<BYTE>(i); return m.ExternalAuthenticate(c, 5); },
       true},
      {"ExternalAuthenticate without a buffer is refused", {},
       [](M& m) { return m.ExternalAuthenticate(nullptr, 5); }, false},
      {"InternalAuthenticate: 14 bytes, 16 back", {{"00 88 01 05 08 " + Seq(8) + "10", Seq(16, 0x40) + "90 00", "internal"}},
       [](M& m) { BYTE c[16]; for (int i = 0; i < 8; ++i) c[i] = static_cast<BYTE>(i);
         const bool ok = m.InternalAuthenticate(c, 5); EXPECT_EQ(c[15], 0x4F); return ok; }, true},
      {"InternalAuthenticate answered with 8 bytes fails", {{"00 88 01 05 08 " + Seq(8) + "10", Seq(8) + "90 00", "internal"}},
       [](M& m) { BYTE c[16]; for (int i = 0; i < 8; ++i) c[i] = static_cast<BYTE>(i);
         const bool ok = m.InternalAuthenticate(c, 5); EXPECT_EQ(c[0], 0); return ok; }, false},
      {"LoadKeyFile", {{"00 D8 01 02 03 AA BB CC", "90 00", "key file"}},
       [](M& m) { BYTE d[256] = {0xAA, 0xBB, 0xCC}; int n = 3; const bool ok = m.LoadKeyFile(d, &n, 2, 1);
         EXPECT_EQ(n, 3); return ok; }, true},
      {"LoadKeyFile of 256 bytes is refused", {},
       [](M& m) { BYTE d[256] = {}; int n = 256; return m.LoadKeyFile(d, &n, 2, 1); }, false},
      {"LoadKeyFileEx of 3 bytes: 16 bytes, the oracle's MAC", {{"00 D8 02 01 0B 11 22 33 " + mac3, "90 00", "key file, MAC"}},
       [key](M& m) { BYTE d[256] = {0x11, 0x22, 0x33}; int n = 3; sim::Bytes k = key; return m.LoadKeyFileEx(d, &n, 1, 2, k.data()); },
       true},
      {"LoadKeyFileEx of 11 bytes", {{"00 D8 00 07 13 " + Seq(11) + mac11, "90 00", "key file, MAC"}},
       [key](M& m) { BYTE d[256]; for (int i = 0; i < 11; ++i) d[i] = static_cast<BYTE>(i); int n = 11;
         sim::Bytes k = key; return m.LoadKeyFileEx(d, &n, 7, 0, k.data()); }, true},
      {"LoadKeyFileEx of 4 bytes (no whole block) is refused, no zero MAC sent", {},
       [key](M& m) { BYTE d[256] = {}; int n = 4; sim::Bytes k = key; return m.LoadKeyFileEx(d, &n, 1, 2, k.data()); }, false},
      {"LoadKeyFileEx of 51 bytes is refused", {},
       [key](M& m) { BYTE d[256] = {}; int n = 51; sim::Bytes k = key; return m.LoadKeyFileEx(d, &n, 1, 2, k.data()); }, false},
      {"UpdateBinaryEx of 3 bytes: a full block of padding under the MAC",
       {{"00 D6 00 00 0B 11 22 33 " + umac3, "90 00", "update, MAC"}},
       [key](M& m) { BYTE d[256] = {0x11, 0x22, 0x33}; int n = 3; sim::Bytes k = key;
         const bool ok = m.UpdateBinaryEx(d, &n, k.data()); EXPECT_EQ(n, 0); return ok; }, true},
      {"UpdateBinaryEx of 4 bytes: 7 zero bytes of padding", {{"00 D6 00 00 0C 11 22 33 44 " + umac4, "90 00", "update, MAC"}},
       [key](M& m) { BYTE d[256] = {0x11, 0x22, 0x33, 0x44}; int n = 4; sim::Bytes k = key; return m.UpdateBinaryEx(d, &n, k.data()); },
       true},
      {"UpdateBinaryEx of 248 bytes is refused (Lc would not fit)", {},
       [key](M& m) { BYTE d[256] = {}; int n = 248; sim::Bytes k = key; return m.UpdateBinaryEx(d, &n, k.data()); }, false},
      {"GetKVV: exactly 2 bytes", {{"00 69 00 03 02", "AB CD 90 00", "kvv"}},
       [](M& m) { BYTE o[2]; const bool ok = m.GetKVV(o, 3); EXPECT_EQ(o[1], 0xCD); return ok; }, true},
      {"GetKVV answered with 3 bytes fails", {{"00 69 00 03 02", "AB CD EF 90 00", "kvv"}},
       [](M& m) { BYTE o[2]; return m.GetKVV(o, 3); }, false},
  };
}

TEST_F(ModuleScripts, EasySam) {
  auto cases = CommonModuleCases<CEasySAM>();
  cases.push_back({"SelectFile by path, no Le", {{"00 A4 08 00 04 3F 00 A7 00", "90 00", "select"}},
                   [](CEasySAM& m) { BYTE p[256] = {0x3F, 0x00, 0xA7, 0x00}; int n = 4; return m.SelectFile(p, &n); }, true});
  cases.push_back({"SelectFile answered 61 1C fails", {{"00 A4 08 00 02 2F E2", "61 1C", "select"}},
                   [](CEasySAM& m) { BYTE p[256] = {0x2F, 0xE2}; int n = 2; return m.SelectFile(p, &n); }, false});
  cases.push_back({"ResetSAM selects A7 00 first", {{"00 A4 08 00 02 A7 00", "90 00", "select"}, {"00 9E 00 00", "90 00", "reset"}},
                   [](CEasySAM& m) { return m.ResetSAM(); }, true});
  cases.push_back({"a refused select stops ResetSAM", {{"00 A4 08 00 02 A7 00", "6A 82", "select"}},
                   [](CEasySAM& m) { return m.ResetSAM(); }, false});
  cases.push_back({"GetSerialNumber: bytes 2-9 of 00 03 as %02x",
                   {{"00 A4 08 00 02 00 03", "90 00", "select"}, {"00 B0 00 00 0A", "01 08 " + Seq(8, 0x0E) + "90 00", "read"}},
                   [](CEasySAM& m) { std::wstring s; const bool ok = m.GetSerialNumber(s);
                     EXPECT_EQ(s, L"0e0f101112131415"); return ok; }, true});
  Run<CEasySAM>(cases);
}

TEST_F(ModuleScripts, IdCos) {
  auto cases = CommonModuleCases<CidCOS>();
  cases.push_back({"SelectFile answered 61 1C fetches the answer with GET RESPONSE",
                   {{"00 A4 08 00 02 2F E2", "61 1C", "select"}, {"00 C0 00 00 1C", Seq(28) + "90 00", "get response"}},
                   [](CidCOS& m) { BYTE p[256] = {0x2F, 0xE2}; int n = 2; const bool ok = m.SelectFile(p, &n);
                     EXPECT_EQ(n, 28); EXPECT_EQ(p[27], 27); return ok; }, true});
  cases.push_back({"GET RESPONSE refused", {{"00 A4 08 00 02 2F E2", "61 1C", "select"}, {"00 C0 00 00 1C", "6F 00", "get response"}},
                   [](CidCOS& m) { BYTE p[256] = {0x2F, 0xE2}; int n = 2; return m.SelectFile(p, &n); }, false});
  cases.push_back({"ResetSAM without a select", {{"00 9E 00 00", "90 00", "reset"}}, [](CidCOS& m) { return m.ResetSAM(); }, true});
  cases.push_back({"GetSerialNumber: all 10 bytes of 2F E2",
                   {{"00 A4 08 00 02 2F E2", "61 05", "select"}, {"00 C0 00 00 05", "62 03 80 01 0A 90 00", "get response"},
                    {"00 B0 00 00 0A", Seq(10, 0xF6) + "90 00", "read"}},
                   [](CidCOS& m) { std::wstring s; const bool ok = m.GetSerialNumber(s);
                     EXPECT_EQ(s, L"f6f7f8f9fafbfcfdfeff"); EXPECT_EQ(m.ucSerialNumber[9], 0xFF); return ok; }, true});
  Run<CidCOS>(cases);
}

}  // namespace
}  // namespace brisco_test
