// CProtos against scripted modules: every command's bytes, the element layouts, the
// arguments refused before sending, and the answer rules.
#include "cardlib/cards/protos.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cardlib/cards/tests/card_scripts.h"

namespace brisco_test {
namespace {

using brisco::CProtos;
using Case = ScriptedCase<CProtos>;

class ProtosScripts : public CardScripts {};

TEST_F(ProtosScripts, KeySystemKeysAndAttributes) {
  const std::wstring ref = L"1234";
  const std::wstring attributes = SeqText(16, 0xA0);
  Run<CProtos>({
      {"InitializeKeySystem mode 1 is refused", {},
       [](CProtos& p) { BYTE d[32] = {}; std::wstring a; return p.InitializeKeySystem(0x01, d, a); }, false},
      {"InitializeKeySystem mode 00: 16 bytes, the answer as text",
       {{"90 C0 00 00 10 " + Seq(16), "AB CD 90 00", "initialise"}},
       [](CProtos& p) {
         BYTE d[16];
         for (int i = 0; i < 16; ++i) d[i] = static_cast<BYTE>(i);
         std::wstring a = L"old";
         const bool ok = p.InitializeKeySystem(0x00, d, a);
         EXPECT_EQ(a, L"ABCD");
         return ok;
       }, true},
      {"InitializeKeySystem mode FF: 32 bytes, the answer text kept",
       {{"90 C0 FF 00 20 " + Seq(32), "90 00", "initialise"}},
       [](CProtos& p) {
         BYTE d[32];
         for (int i = 0; i < 32; ++i) d[i] = static_cast<BYTE>(i);
         std::wstring a = L"old";
         const bool ok = p.InitializeKeySystem(0xFF, d, a);
         EXPECT_EQ(a, L"old");
         return ok;
       }, true},
      {"LoadKey: slot, header, key",
       {{"90 C4 03 00 0A 00 01 " + Seq(8, 0x40), "90 00", "load key"}},
       [](CProtos& p) { return p.LoadKey(0x03, L"0001", SeqText(8, 0x40)); }, true},
      {"LoadKey with an odd number of key digits is refused (no zero padding)", {},
       [](CProtos& p) { return p.LoadKey(0x03, L"0001", L"1234567"); }, false},
      {"LoadKey with a non-hex digit is refused", {},
       [](CProtos& p) { return p.LoadKey(0x03, L"0001", L"12G4"); }, false},
      {"LoadKey with a 3-digit header is refused", {},
       [](CProtos& p) { return p.LoadKey(0x03, L"001", L"1234"); }, false},
      {"LoadKey with a key too long for a short Lc is refused", {},
       [](CProtos& p) { return p.LoadKey(0x03, L"0001", SeqText(254)); }, false},
      {"LoadKey refused by the module",
       {{"90 C4 03 00 04 00 01 12 34", "69 82", "load key"}},
       [](CProtos& p) {
         const bool ok = p.LoadKey(0x03, L"0001", L"1234");
         EXPECT_EQ(p.iResponseLen, 2);
         EXPECT_EQ(p.ucResponse[0], 0x69) << "the refusal stays in the response";
         return ok;
       }, false},
      {"LoadExportKey", {{"90 C2 01 02 02 AB CD", "90 00", "load export key"}},
       [](CProtos& p) { return p.LoadExportKey(0x01, 0x02, L"ABCD"); }, true},
      {"GenerateKey with 54 digits is refused", {},
       [](CProtos& p) { return p.GenerateKey(SeqText(27)); }, false},
      {"GenerateKey with 28 bytes", {{"90 A2 00 00 1C " + Seq(28), "90 00", "generate key"}},
       [](CProtos& p) { return p.GenerateKey(SeqText(28)); }, true},
      {"GenerateKeyPair", {{"90 FC 00 00 03 01 02 03", "90 00", "generate key pair"}},
       [](CProtos& p) { return p.GenerateKeyPair(L"010203"); }, true},
      {"ImportKey", {{"90 D8 00 05 02 0A 0B", "90 00", "import"}},
       [](CProtos& p) { return p.ImportKey(0x05, L"0a0b"); }, true},
      {"GetKeyAttributes", {{"90 70 00 00 04 90 02 12 34", "00 11 22 90 00", "get attributes"}},
       [ref](CProtos& p) {
         std::wstring a;
         const bool ok = p.GetKeyAttributes(ref, a);
         EXPECT_EQ(a, L"001122");
         return ok;
       }, true},
      {"ChangeKeyAttributes with 30 digits is refused", {},
       [ref](CProtos& p) { std::wstring a = SeqText(15); return p.ChangeKeyAttributes(ref, a); }, false},
      {"ChangeKeyAttributes with a 5-digit reference is refused", {},
       [attributes](CProtos& p) { std::wstring a = attributes; return p.ChangeKeyAttributes(L"12345", a); },
       false},
      {"ChangeKeyAttributes: 27 bytes",
       {{"90 76 00 00 16 90 02 12 34 92 10 " + Seq(16, 0xA0), "90 00", "change attributes"}},
       [ref, attributes](CProtos& p) { std::wstring a = attributes; return p.ChangeKeyAttributes(ref, a); },
       true},
  });
}

TEST_F(ProtosScripts, ExportKeyElements) {
  const std::string tail = "90 02 00 00 " + std::string(18 * 3, ' ');
  std::string zeros18;
  for (int i = 0; i < 18; ++i) zeros18 += "00 ";
  Run<CProtos>({
      {"P1 FF sends the key reference alone, whatever the other texts hold",
       {{"90 A0 FF 07 04 90 02 12 34", "01 02 90 00", "export"}},
       [](CProtos& p) {
         std::wstring a;
         const bool ok = p.ExportKey(0xFF, 0x07, L"1234", L"zz", L"1", L"2", L"3", a);
         EXPECT_EQ(a, L"0102");
         return ok;
       }, true},
      {"empty texts: 95 00, 16 zero bytes, a zero reference and 18 zero bytes",
       {{"90 A0 00 07 2E 90 02 12 34 95 00 94 10 " + Seq(0) + std::string() +
             "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 90 02 00 00 " + zeros18,
         "90 00", "export"}},
       [](CProtos& p) { std::wstring a; return p.ExportKey(0x00, 0x07, L"1234", L"", L"", L"", L"", a); },
       true},
      {"all elements",
       {{"90 A0 01 02 36 90 02 12 34 95 08 " + Seq(8, 0x10) + "94 10 " + Seq(16, 0x20) +
             "90 02 56 78 92 10 " + Seq(16, 0x30),
         "90 00", "export"}},
       [](CProtos& p) {
         std::wstring a;
         return p.ExportKey(0x01, 0x02, L"1234", SeqText(8, 0x10), SeqText(16, 0x20), L"5678",
                            SeqText(16, 0x30), a);
       }, true},
      {"a data text of 15 bytes is refused", {},
       [](CProtos& p) { std::wstring a; return p.ExportKey(0x01, 0x02, L"1234", L"", SeqText(15), L"", L"", a); },
       false},
      {"a short key reference is refused", {},
       [](CProtos& p) { std::wstring a; return p.ExportKey(0xFF, 0x02, L"12", L"", L"", L"", L"", a); },
       false},
  });
}

TEST_F(ProtosScripts, MacsAndDesfireSteps) {
  Run<CProtos>({
      {"CalculateAES_MAC of 20 bytes is refused", {},
       [](CProtos& p) { BYTE d[20] = {}; int n = 20; std::wstring a; return p.CalculateAES_MAC(d, &n, 0x1234, nullptr, a, 0); },
       false},
      {"CalculateAES_MAC without initial value",
       {{"90 D2 00 00 18 90 02 12 34 95 00 85 10 " + Seq(16), "AA BB 90 00", "AES MAC"}},
       [](CProtos& p) {
         BYTE d[16];
         for (int i = 0; i < 16; ++i) d[i] = static_cast<BYTE>(i);
         int n = 16;
         std::wstring a;
         const bool ok = p.CalculateAES_MAC(d, &n, 0x1234, nullptr, a, 0);
         EXPECT_EQ(a, L"AABB");
         return ok;
       }, true},
      {"CalculateAES_MAC with initial value, P1 passed on",
       {{"90 D2 01 00 38 90 02 00 07 95 10 " + Seq(16, 0x80) + "85 20 " + Seq(32), "90 00", "AES MAC"}},
       [](CProtos& p) {
         BYTE d[32], iv[16];
         for (int i = 0; i < 32; ++i) d[i] = static_cast<BYTE>(i);
         for (int i = 0; i < 16; ++i) iv[i] = static_cast<BYTE>(0x80 + i);
         int n = 32;
         std::wstring a;
         return p.CalculateAES_MAC(d, &n, 0x0007, iv, a, 0x01);
       }, true},
      {"CalculateAES_MAC whose elements exceed a short Lc is refused", {},
       [](CProtos& p) { BYTE d[240] = {}; int n = 240; std::wstring a; BYTE iv[16] = {};
         return p.CalculateAES_MAC(d, &n, 0x1234, iv, a, 0); }, false},
      {"CalculateDES_MAC computes nothing: it asks for a challenge of the length's low byte",
       {{"00 84 00 00 10", "90 00", "get challenge"}},
       [](CProtos& p) { BYTE d[4] = {}; int n = 0x110; unsigned short mac = 0x5555;
         const bool ok = p.CalculateDES_MAC(d, &n, &mac);
         EXPECT_EQ(mac, 0x5555);
         return ok; }, true},
      {"DESfireAuthStep1: the card's challenge in, the host cryptogram out",
       {{"90 0A 00 00 0E 90 02 00 01 94 08 " + Seq(8), Seq(16, 0x50) + "90 00", "step 1"}},
       [](CProtos& p) {
         BYTE in[8], out[256] = {};
         for (int i = 0; i < 8; ++i) in[i] = static_cast<BYTE>(i);
         const bool ok = p.DESfireAuthStep1(L"0001", in, 8, out);
         EXPECT_EQ(out[0], 0x50);
         EXPECT_EQ(out[15], 0x5F);
         return ok;
       }, true},
      {"DESfireAuthStep1 refuses an answer longer than 256 bytes",
       {{"90 0A 00 00 0E 90 02 00 01 94 08 " + Seq(8), Seq(257) + "90 00", "step 1"}},
       [](CProtos& p) { BYTE in[8], out[256] = {};
         for (int i = 0; i < 8; ++i) in[i] = static_cast<BYTE>(i);
         return p.DESfireAuthStep1(L"0001", in, 8, out) || out[1] != 0; },
       false},
      {"DESfireAuthStep2", {{"90 0C 00 00 16 90 02 00 01 94 10 " + Seq(16), "90 00", "step 2"}},
       [](CProtos& p) { BYTE in[16]; for (int i = 0; i < 16; ++i) in[i] = static_cast<BYTE>(i);
         return p.DESfireAuthStep2(L"0001", in, 16); }, true},
      {"DESfireAuthStep2 refused", {{"90 0C 00 00 0E 90 02 00 01 94 08 " + Seq(8), "63 00", "step 2"}},
       [](CProtos& p) { BYTE in[8]; for (int i = 0; i < 8; ++i) in[i] = static_cast<BYTE>(i);
         return p.DESfireAuthStep2(L"0001", in, 8); }, false},
      {"DESfireAuthStep2 with a 2-digit reference is refused", {},
       [](CProtos& p) { BYTE in[8] = {}; return p.DESfireAuthStep2(L"01", in, 8); }, false},
      {"DESfireCrypto with a second element",
       {{"90 0E 00 03 07 85 02 01 02 96 01 09", "77 90 00", "crypto"}},
       [](CProtos& p) {
         BYTE d[] = {1, 2}, s[] = {9}, out[256] = {};
         unsigned n = 0;
         const bool ok = p.DESfireCrypto(0x03, d, 2, s, 1, out, &n);
         EXPECT_EQ(n, 1u);
         EXPECT_EQ(out[0], 0x77);
         return ok;
       }, true},
      {"DESfireCrypto without", {{"90 0E 00 03 04 85 02 01 02", "90 00", "crypto"}},
       [](CProtos& p) { BYTE d[] = {1, 2}, out[256]; unsigned n = 9;
         const bool ok = p.DESfireCrypto(0x03, d, 2, nullptr, 0, out, &n);
         EXPECT_EQ(n, 0u);
         return ok; }, true},
  });
}

TEST_F(ProtosScripts, PinsAndAuthentication) {
  struct Verify {
    const char* answer;
    bool result;
    const wchar_t* text;
  };
  std::vector<Case> cases;
  for (const Verify& v : {Verify{"90 00", true, L""}, Verify{"63 C1", false, L"01"},
                          Verify{"63 C0", false, L"00"}, Verify{"63 00", false, L""},
                          Verify{"69 83", false, L""}, Verify{"01 63 C2", false, L""}}) {
    cases.push_back({v.answer,
                     {{"00 20 00 01 08 31 32 33 34 FF FF FF FF", v.answer, "verify"}},
                     [v](CProtos& p) {
                       std::wstring pin = L"1234";
                       const bool ok = p.VerifyPIN(pin, 0x01);
                       EXPECT_EQ(pin, v.text);
                       return ok;
                     },
                     v.result});
  }
  cases.push_back({"the empty PIN asks for the tries left", {{"00 20 00 02 00", "63 C3", "tries"}},
                   [](CProtos& p) { std::wstring pin; const bool ok = p.VerifyPIN(pin, 0x02);
                     EXPECT_EQ(pin, L"03"); return ok; }, false});
  cases.push_back({"a PIN of 9 characters is refused and emptied", {},
                   [](CProtos& p) { std::wstring pin = L"123456789"; const bool ok = p.VerifyPIN(pin, 1);
                     EXPECT_EQ(pin, L""); return ok; }, false});
  cases.push_back({"ChangePIN: 23 bytes",
                   {{"00 24 01 02 12 08 31 32 FF FF FF FF FF FF 08 33 34 35 FF FF FF FF FF", "90 00", "change"}},
                   [](CProtos& p) { std::wstring o = L"12", n = L"345"; const bool ok = p.ChangePIN(o, 0x02, n, 0x01);
                     EXPECT_EQ(o, L"12"); return ok; }, true});
  cases.push_back({"ChangePIN refused empties the old PIN",
                   {{"00 24 00 02 12 08 31 32 FF FF FF FF FF FF 08 33 34 35 FF FF FF FF FF", "63 C2", "change"}},
                   [](CProtos& p) { std::wstring o = L"12", n = L"345"; const bool ok = p.ChangePIN(o, 0x02, n, 0x00);
                     EXPECT_EQ(o, L""); EXPECT_EQ(n, L"345"); return ok; }, false});
  cases.push_back({"UnblockPIN",
                   {{"00 22 00 01 12 08 39 39 39 39 39 39 39 39 08 31 FF FF FF FF FF FF FF", "90 00", "unblock"}},
                   [](CProtos& p) { std::wstring c = L"99999999", n = L"1"; return p.UnblockPIN(c, 0x01, n); }, true});
  cases.push_back({"InternalAuthenticate with a 16-byte challenge, P1 0: 95 00",
                   {{"00 88 00 05 14 94 10 " + Seq(16) + "95 00", "CA FE 90 00", "internal auth"}},
                   [](CProtos& p) { std::wstring c = SeqText(16); const bool ok = p.InternalAuthenticate(c, 0x05, 0x00, L"");
                     EXPECT_EQ(c, L"CAFE"); return ok; }, true});
  cases.push_back({"InternalAuthenticate with a second element: Lc = 16 + 8 + 4",
                   {{"00 88 01 05 1C 94 10 " + Seq(16) + "95 08 " + Seq(8, 0x70), "90 00", "internal auth"}},
                   [](CProtos& p) { std::wstring c = SeqText(16); return p.InternalAuthenticate(c, 0x05, 0x01, SeqText(8, 0x70)); },
                   true});
  cases.push_back({"InternalAuthenticate with a 7-byte challenge is refused", {},
                   [](CProtos& p) { std::wstring c = SeqText(7); return p.InternalAuthenticate(c, 0x05, 0x00, L""); }, false});
  cases.push_back({"InternalAuthenticate with P1 and a short second text is refused", {},
                   [](CProtos& p) { std::wstring c = SeqText(16); return p.InternalAuthenticate(c, 0x05, 0x01, SeqText(4)); },
                   false});
  cases.push_back({"ExternalAuthenticate: 95 00 and the cryptogram",
                   {{"00 82 00 03 0A 95 00 " + Seq(8), "90 00", "external auth"}},
                   [](CProtos& p) { std::wstring c = SeqText(8); return p.ExternalAuthenticate(c, 0x03); }, true});
  cases.push_back({"ExternalAuthenticate with 7 bytes is refused", {},
                   [](CProtos& p) { std::wstring c = SeqText(7); return p.ExternalAuthenticate(c, 0x03); }, false});
  Run<CProtos>(cases);
}

TEST_F(ProtosScripts, RandomStatusSerialSelectReset) {
  Run<CProtos>({
      {"GenerateRandom: exactly the bytes asked for", {{"00 84 00 00 04", "01 02 03 04 90 00", "random"}},
       [](CProtos& p) { std::wstring r; const bool ok = p.GenerateRandom(r, 4); EXPECT_EQ(r, L"01020304"); return ok; },
       true},
      {"GenerateRandom answered 90 00 alone fails (no error text as random)",
       {{"00 84 00 00 04", "90 00", "random"}},
       [](CProtos& p) { std::wstring r = L"x"; const bool ok = p.GenerateRandom(r, 4); EXPECT_EQ(r, L"x"); return ok; },
       false},
      {"GenerateRandom answered short fails", {{"00 84 00 00 04", "01 02 90 00", "random"}},
       [](CProtos& p) { std::wstring r; return p.GenerateRandom(r, 4); }, false},
      {"GenerateRandom into bytes", {{"00 84 00 00 03", "0A 0B 0C 90 00", "random"}},
       [](CProtos& p) { BYTE out[3] = {}; const bool ok = p.GenerateRandom(out, 3);
         EXPECT_EQ(out[2], 0x0C); return ok; }, true},
      {"GenerateRandom into bytes gives zeros on failure", {{"00 84 00 00 03", "90 00", "random"}},
       [](CProtos& p) { BYTE out[3] = {7, 7, 7}; const bool ok = p.GenerateRandom(out, 3);
         EXPECT_EQ(out[0] | out[1] | out[2], 0); return ok; }, false},
      {"GetStatus", {{"00 3C 05 00", "11 22 33 90 00", "status"}},
       [](CProtos& p) { BYTE out[256]; int n = 0; const bool ok = p.GetStatus(0x05, out, n);
         EXPECT_EQ(n, 3); EXPECT_EQ(out[2], 0x33); return ok; }, true},
      {"GetSerialNumber: the text and at most 12 bytes",
       {{"00 3C 02 00", Seq(14, 1) + "90 00", "serial"}},
       [](CProtos& p) { std::wstring s; const bool ok = p.GetSerialNumber(s);
         EXPECT_EQ(s, SeqText(14, 1)); EXPECT_EQ(p.ucSerialNumber[11], 12); return ok; }, true},
      {"SelectFile: a 4-digit file id; no data gives the conversion's error text",
       {{"00 A4 08 04 02 3F 00", "90 00", "select"}},
       [](CProtos& p) { std::wstring a; const bool ok = p.SelectFile(L"3F00", a);
         EXPECT_EQ(a, L"ConBcdToAscii: Limits Error !"); return ok; }, true},
      {"SelectFile with 3 digits is refused", {},
       [](CProtos& p) { std::wstring a; return p.SelectFile(L"3F0", a); }, false},
      {"ResetSAM", {{"90 AC 00 00", "90 00", "reset"}}, [](CProtos& p) { return p.ResetSAM(); }, true},
      {"TransferCommand passes bytes through", {{"80 CA 9F 7F 00", "6A 88", "raw"}},
       [](CProtos& p) {
         BYTE cmd[] = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
         BYTE resp[512] = {};
         brisco::DATAFIELD c{5, cmd}, r{0, resp};
         const int ok = p.TransferCommand(&c, &r);
         EXPECT_EQ(r.length, 2);
         EXPECT_EQ(resp[0], 0x6A);
         return ok == 1;
       }, true},
  });
}

TEST_F(ProtosScripts, NothingIsSentWithoutACard) {
  Unconnected<CProtos>({
      [](CProtos& p) { std::wstring s; return p.GetSerialNumber(s); },
      [](CProtos& p) { std::wstring s = L"1234"; const bool ok = p.VerifyPIN(s, 1); EXPECT_EQ(s, L""); return ok; },
      [](CProtos& p) { std::wstring s; return p.GenerateRandom(s, 8); },
      [](CProtos& p) { return p.ResetSAM(); },
      [](CProtos& p) { return p.LoadKey(0, L"0001", L"1234"); },
      [](CProtos& p) { BYTE d[8] = {}, o[256]; return p.DESfireAuthStep1(L"0001", d, 8, o); },
  });
}

}  // namespace
}  // namespace brisco_test
