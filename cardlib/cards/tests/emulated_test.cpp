// The card and module classes against the emulators of sim/: a DESFire card
// authenticated through a Protos module (native DES and AES keys), the EasySAM and idCOS
// modules' key files, MIFARE sectors, the SICRYPT user card's authentication and counter.
// Every operation that carries a PIN or a key leaves none of its bytes in the debugger
// output (the APDU trace), whichever spacing the hex would have.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>

#include "cardlib/cards/desfire_card.h"
#include "cardlib/cards/easysam.h"
#include "cardlib/cards/idcos.h"
#include "cardlib/cards/jcop.h"
#include "cardlib/cards/mifare.h"
#include "cardlib/cards/protos.h"
#include "cardlib/cards/sicrypt_user_card.h"
#include "cardlib/reader/tests/brisco_test_support.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/protos.h"
#include "sim/secure_module.h"
#include "sim/sicrypt_card.h"
#include "sim/tests/cap_builder.h"

namespace brisco_test {
namespace {

using namespace brisco;

constexpr const wchar_t* kCardReader = L"Sim Reader 0";
constexpr const wchar_t* kSamReader = L"Sim Reader 1";

class Emulated : public SimPcsc {
 protected:
  void SetUp() override {
    SimPcsc::SetUp();
    ASSERT_TRUE(rm.AddReader(kCardReader));
    ASSERT_TRUE(rm.AddReader(kSamReader));
  }

  // Whether the debugger output shows bytes in hex, in either case: without separators,
  // or with one or two spaces between the bytes.
  bool Shows(const BYTE* bytes, size_t length) const {
    std::wstring output = Output();
    std::transform(output.begin(), output.end(), output.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    for (const wchar_t* gap : {L"", L" ", L"  "}) {
      std::wstring hex;
      for (size_t i = 0; i < length; ++i) {
        if (i > 0) hex += gap;
        hex += CSmartCard::ConBcdToAscii(bytes + i, 1);
      }
      if (output.find(hex) != std::wstring::npos) return true;
    }
    return false;
  }
  bool Shows(const sim::Bytes& bytes) const { return Shows(bytes.data(), bytes.size()); }
  bool Shows(const std::string& ascii) const {
    return Shows(reinterpret_cast<const BYTE*>(ascii.data()), ascii.size());
  }
};

std::wstring SeqOf(int n) {
  std::wstring text;
  for (int i = 0; i < n; ++i) {
    const wchar_t* digits = L"0123456789ABCDEF";
    text.push_back(digits[(i >> 4) & 0xF]);
    text.push_back(digits[i & 0xF]);
  }
  return text;
}

// The hosts' side of the test emulators: DES-EDE (K1 K2 K1) ECB under a 16-byte key, by
// OpenSSL, so that a fault of the library's own DES cannot hide in the expected values.
void Encipher(const BYTE* key, const BYTE* in, BYTE* out, int length) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out, &n, in, length), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(n + tail, length);
}

// The modules' authentication cryptogram: 3DES-ECB of r || ~r (8 bytes of r).
void ModuleCryptogram(const BYTE* key, const BYTE* r, BYTE* out) {
  BYTE block[16];
  for (int i = 0; i < 8; ++i) {
    block[i] = r[i];
    block[8 + i] = static_cast<BYTE>(~r[i]);
  }
  Encipher(key, block, out, 16);
}

class DesfireThroughProtos : public Emulated {
 protected:
  void SetUp() override {
    Emulated::SetUp();
    desfire = std::make_shared<sim::DesfireCard>();
    sam = std::make_shared<sim::ProtosModule>();
    ASSERT_TRUE(sam->SetKey(0x0001, sim::Bytes(16, 0x00)));                 // the cards' new keys
    ASSERT_TRUE(sam->SetKey(0x0002, sim::Bytes(16, 0x11)));                 // another key
    ASSERT_TRUE(rm.InsertCard(kCardReader, desfire));
    ASSERT_TRUE(rm.InsertCard(kSamReader, sam));
    // Built after the simulator is in place: their contexts are its contexts.
    cardObject = std::make_unique<CDESfireCard>();
    protosObject = std::make_unique<CProtos>();
    ASSERT_TRUE(card().ConnectCard(kCardReader, 0));
    ASSERT_TRUE(module().ConnectCard(kSamReader, 0));
  }
  void TearDown() override {
    cardObject.reset();
    protosObject.reset();
    Emulated::TearDown();
  }
  CDESfireCard& card() { return *cardObject; }
  CProtos& module() { return *protosObject; }

  // Parts 1-4 of the authentication; the step that failed (0 when none).
  int Authenticate(bool aes, const wchar_t* reference, bool tamper = false) {
    BYTE challenge[256] = {}, host[256] = {}, answer[256] = {};
    int n = 0;
    if (!(aes ? card().Authenticate_AES_Init(0, challenge, &n) : card().Authenticate_Init(0, challenge, &n))) {
      return 1;
    }
    EXPECT_EQ(n, aes ? 16 : 8);
    if (!module().DESfireAuthStep1(reference, challenge, static_cast<unsigned>(n), host)) return 2;
    const int hostLength = module().iResponseLen - 2;
    EXPECT_EQ(hostLength, 2 * n);
    std::memcpy(answer, host, static_cast<size_t>(hostLength));
    int m = hostLength;
    if (!card().Authenticate_Fin(answer, &m)) return 3;
    EXPECT_EQ(m, n);
    if (tamper) answer[0] ^= 0x01;
    if (!module().DESfireAuthStep2(reference, answer, static_cast<unsigned>(m))) return 4;
    return 0;
  }

  void CreateSelectAndAuthenticate(BYTE keys) {
    BYTE aid[] = {0x01, 0x02, 0x03};
    BYTE settings[] = {0x0F, keys};
    ASSERT_TRUE(card().CreateApplication(aid, settings, 2));
    std::wstring answer;
    ASSERT_TRUE(card().SelectFile(L"010203", answer));
    ASSERT_EQ(Authenticate((keys & 0x80) != 0, L"0001"), 0);
  }

  std::shared_ptr<sim::DesfireCard> desfire;
  std::shared_ptr<sim::ProtosModule> sam;
  std::unique_ptr<CDESfireCard> cardObject;
  std::unique_ptr<CProtos> protosObject;
};

TEST_F(DesfireThroughProtos, LegacyKeysCreateWriteCommitRead) {
  CreateSelectAndAuthenticate(0x02);  // two DES / 3DES keys
  EXPECT_EQ(desfire->AuthenticatedKey(), 0);
  // A standard data file of 32 bytes, free access, through the pass-through.
  BYTE create[] = {0x90, 0xCD, 0x00, 0x00, 0x07, 0x01, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00, 0x00};
  BYTE response[512] = {};
  DATAFIELD command{sizeof(create), create}, answer{0, response};
  ASSERT_EQ(card().TransferCommand(&command, &answer), 1);
  ASSERT_EQ(answer.length, 2);
  EXPECT_EQ(response[1], 0x00);
  BYTE data[256];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<BYTE>(0xA0 + i);
  int length = 20;
  ASSERT_TRUE(card().WriteData(0x01, 4, 20, data, &length));
  ASSERT_TRUE(card().Commit());
  BYTE back[256] = {};
  int got = 0;
  ASSERT_TRUE(card().ReadData(0x01, 4, 20, back, &got));
  ASSERT_EQ(got, 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(back[i], 0xA0 + i) << i;
  EXPECT_EQ(desfire->FileContent({0x01, 0x02, 0x03}, 0x01)->at(4), 0xA0);
}

TEST_F(DesfireThroughProtos, AesKeys) {
  CreateSelectAndAuthenticate(0x82);  // two AES keys
  EXPECT_EQ(desfire->AuthenticatedKey(), 0);
  // The logon application's AES key 0 as well.
  std::wstring answer;
  ASSERT_TRUE(card().SelectFile(L"4C4F47", answer));
  EXPECT_EQ(Authenticate(true, L"0001"), 0);
  // A key of the other kind is refused by the card at once.
  EXPECT_EQ(Authenticate(false, L"0001"), 1);
}

TEST_F(DesfireThroughProtos, WrongKeysFailWhereTheyShow) {
  BYTE aid[] = {0x01, 0x02, 0x03};
  BYTE settings[] = {0x0F, 0x02};
  ASSERT_TRUE(card().CreateApplication(aid, settings, 2));
  std::wstring answer;
  ASSERT_TRUE(card().SelectFile(L"010203", answer));
  // A reference with no key in the module: step 2.
  EXPECT_EQ(Authenticate(false, L"0009"), 2);
  EXPECT_EQ(module().ucResponse[0], 0x6A);
  // The module's key differs from the card's: the card refuses the host cryptogram.
  EXPECT_EQ(Authenticate(false, L"0002"), 3);
  EXPECT_EQ(card().ucResponse[card().iResponseLen - 1], 0xAE);
  EXPECT_EQ(desfire->AuthenticatedKey(), -1);
  // A card cryptogram that is not the card's: step 4.
  EXPECT_EQ(Authenticate(false, L"0001", true), 4);
  EXPECT_EQ(Authenticate(true, L"0001", true), 1) << "AES on DES keys";
  ASSERT_TRUE(card().SelectFile(L"4C4F47", answer));
  EXPECT_EQ(Authenticate(true, L"0001", true), 4);
  EXPECT_EQ(Authenticate(true, L"0002"), 3);
}

TEST_F(DesfireThroughProtos, ModuleKeysPinAndStatus) {
  std::wstring pin = L"00000000";
  EXPECT_FALSE(module().VerifyPIN(pin, sim::ProtosModule::kPinReference));
  EXPECT_EQ(pin, L"02");
  EXPECT_FALSE(module().LoadKey(0x05, L"0105", SeqOf(16))) << "keys only after the PIN";
  pin = L"12345678";
  ASSERT_TRUE(module().VerifyPIN(pin, sim::ProtosModule::kPinReference));
  ASSERT_TRUE(module().LoadKey(0x05, L"0105", SeqOf(16)));
  std::wstring attributes;
  ASSERT_TRUE(module().GetKeyAttributes(L"0105", attributes));
  EXPECT_EQ(attributes, std::wstring(32, L'0'));
  std::wstring fresh = L"0102030405060708090A0B0C0D0E0F10";
  ASSERT_TRUE(module().ChangeKeyAttributes(L"0105", fresh));
  EXPECT_EQ(sam->Attributes(0x0105)->at(15), 0x10);
  std::wstring serial;
  ASSERT_TRUE(module().GetSerialNumber(serial));
  EXPECT_EQ(serial, L"50524F0000000001");
  std::wstring random;
  ASSERT_TRUE(module().GenerateRandom(random, 16));
  EXPECT_EQ(random.size(), 32u);
  std::wstring old = L"12345678", next = L"4711";
  ASSERT_TRUE(module().ChangePIN(old, 0x01, next, 0x00));
  std::wstring code = L"87654321", again = L"12345678";
  ASSERT_TRUE(module().UnblockPIN(code, 0x01, again));
  ASSERT_TRUE(module().ResetSAM());
  EXPECT_FALSE(module().LoadKey(0x05, L"0105", SeqOf(16))) << "the reset forgets the PIN";
}

// The module's PIN and keys, the authentication's cryptograms in both directions and a
// key change sent through the pass-through: none of them is in the trace.
TEST_F(DesfireThroughProtos, TheTraceShowsNoPinKeyOrCryptogram) {
  std::wstring pin = L"12345678";
  ASSERT_TRUE(module().VerifyPIN(pin, sim::ProtosModule::kPinReference));
  const std::wstring key = L"C1D2E3F405162738495A6B7C8D9EAFB0";
  ASSERT_TRUE(module().LoadKey(0x05, L"0105", key));
  BYTE aid[] = {0x01, 0x02, 0x03};
  BYTE settings[] = {0x0F, 0x82};
  ASSERT_TRUE(card().CreateApplication(aid, settings, 2));
  std::wstring answer;
  ASSERT_TRUE(card().SelectFile(L"010203", answer));

  BYTE challenge[256] = {}, host[256] = {}, final[256] = {};
  int n = 0;
  ASSERT_TRUE(card().Authenticate_AES_Init(0, challenge, &n));
  ASSERT_EQ(n, 16);
  ASSERT_TRUE(module().DESfireAuthStep1(L"0001", challenge, 16, host));
  std::memcpy(final, host, 32);
  int m = 32;
  ASSERT_TRUE(card().Authenticate_Fin(final, &m));
  ASSERT_EQ(m, 16);
  ASSERT_TRUE(module().DESfireAuthStep2(L"0001", final, 16));

  // ChangeKey of key 1 (the card refuses the made-up cryptogram; it is traced all the same).
  BYTE change[] = {0x90, 0xC4, 0x00, 0x00, 0x21, 0x01, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA,
                   0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
                   0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x00};
  BYTE response[512] = {};
  DATAFIELD command{sizeof(change), change}, reply{0, response};
  ASSERT_EQ(card().TransferCommand(&command, &reply), 1);

  EXPECT_FALSE(Shows(std::string("12345678")));
  EXPECT_FALSE(Shows(sim::Hex("C1 D2 E3 F4 05 16 27 38")));
  EXPECT_FALSE(Shows(challenge, 16));
  EXPECT_FALSE(Shows(host, 32));
  EXPECT_FALSE(Shows(host + 16, 16));
  EXPECT_FALSE(Shows(final, 16));
  EXPECT_FALSE(Shows(change + 6, 16));
  EXPECT_NE(Output().find(L"90AA000001"), std::wstring::npos) << "the exchanges are traced";
  EXPECT_NE(Output().find(L"90AF000020"), std::wstring::npos);
}

class Modules : public Emulated {};

TEST_F(Modules, EasySamKeyFilesAndAuthentication) {
  sim::SecureModuleCard::Personalisation p;
  p.loadKey = sim::Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  p.plainKeyFiles = false;
  auto module = std::make_shared<sim::SecureModuleCard>(p);
  ASSERT_TRUE(rm.InsertCard(kSamReader, module));
  CEasySAM sam;
  ASSERT_TRUE(sam.ConnectCard(kSamReader, 0));

  std::wstring serial;
  ASSERT_TRUE(sam.GetSerialNumber(serial));
  EXPECT_EQ(serial, L"4553414d00000001");

  BYTE key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<BYTE>(0x30 + i);
  BYTE file[256] = {0x02, 0x01, 0x01};
  std::memcpy(file + 3, key, 16);
  int length = 19;
  EXPECT_FALSE(sam.LoadKeyFile(file, &length, 0x02, 0x00)) << "this module demands a MAC";
  sim::Bytes wrong = p.loadKey;
  wrong[0] ^= 0x02;  // not the parity bit, which DES ignores
  EXPECT_FALSE(sam.LoadKeyFileEx(file, &length, 0x02, 0x00, wrong.data()));
  EXPECT_EQ(sam.ucResponse[0], 0x69);
  EXPECT_EQ(sam.ucResponse[1], 0x88);
  EXPECT_FALSE(module->Key(2).has_value());
  sim::Bytes right = p.loadKey;
  ASSERT_TRUE(sam.LoadKeyFileEx(file, &length, 0x02, 0x00, right.data()));
  ASSERT_TRUE(module->Key(2).has_value());

  BYTE kvv[2] = {};
  ASSERT_TRUE(sam.GetKVV(kvv, 0x02));
  BYTE zeros[8] = {}, check[8];
  Encipher(key, zeros, check, 8);
  EXPECT_EQ(kvv[0], check[0]);
  EXPECT_EQ(kvv[1], check[1]);

  BYTE challenge[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  BYTE expected[16];
  ModuleCryptogram(key, challenge, expected);
  ASSERT_TRUE(sam.InternalAuthenticate(challenge, 0x02));
  EXPECT_EQ(std::memcmp(challenge, expected, 16), 0);

  for (const bool genuine : {false, true}) {
    BYTE random[8], cryptogram[16];
    ASSERT_TRUE(sam.GenerateRandom(random, 8));
    ModuleCryptogram(key, random, cryptogram);
    if (!genuine) cryptogram[3] ^= 0x40;
    EXPECT_EQ(sam.ExternalAuthenticate(cryptogram, 0x02), genuine);
  }
  EXPECT_TRUE(sam.ResetSAM());
}

TEST_F(Modules, IdCosSelectsThroughGetResponse) {
  sim::SecureModuleCard::Personalisation p;
  p.variant = sim::SecureModuleCard::Variant::kIdCos;
  p.serial = sim::Hex("69 64 43 4F 53 00 00 00 0A 01");
  auto module = std::make_shared<sim::SecureModuleCard>(p);
  ASSERT_TRUE(rm.InsertCard(kSamReader, module));
  CidCOS sam;
  ASSERT_TRUE(sam.ConnectCard(kSamReader, 0));
  std::wstring serial;
  ASSERT_TRUE(sam.GetSerialNumber(serial));
  EXPECT_EQ(serial, L"6964434f530000000a01");
  EXPECT_EQ(sam.ucSerialNumber[8], 0x0A);
  BYTE path[256] = {0x2F, 0xE2};
  int length = 2;
  ASSERT_TRUE(sam.SelectFile(path, &length));
  EXPECT_GT(length, 2) << "the FCP came with GET RESPONSE";
  EXPECT_EQ(path[0], 0x6F) << "an FCI template";
  BYTE file[256] = {0x01, 0x01, 0x01};
  int n = 19;
  ASSERT_TRUE(sam.LoadKeyFile(file, &n, 0x01, 0x00)) << "plain key files allowed here";
  EXPECT_TRUE(sam.ResetSAM());
}

TEST_F(Modules, MifareSectorWithTheRightKeyOnly) {
  auto tag = std::make_shared<sim::MifareClassicCard>();
  ASSERT_TRUE(rm.InsertCard(kCardReader, tag));
  CMifare card;
  ASSERT_TRUE(card.ConnectCard(kCardReader, 0));
  BYTE type = 0;
  ASSERT_TRUE(card.GetCardType(&type));
  EXPECT_EQ(type, CTagWrapper::kTagMifare1k);
  std::wstring uid;
  ASSERT_TRUE(card.GetSerialNumber(uid));
  EXPECT_EQ(uid, L"4D46314B");

  BYTE wrong[6] = {'1', '2', '3', '4', '5', '7'};
  ASSERT_TRUE(card.LoadKey(0x00, wrong, 0x00));
  EXPECT_FALSE(card.Authenticate(1, CMifare::kKeyA, 0x00));
  EXPECT_EQ(card.m_nAuthSector, CMifare::kNoSector);

  BYTE key[6] = {'1', '2', '3', '4', '5', '6'};
  ASSERT_TRUE(card.LoadKey(0x01, key, 0x00));
  ASSERT_TRUE(card.Authenticate(1, CMifare::kKeyA, 0x01));
  BYTE data[48];
  int length = 48;
  ASSERT_TRUE(card.ReadBinary(data, &length));
  EXPECT_EQ(data[0], 0xFF) << "a new credential area";
  for (int i = 0; i < 48; ++i) data[i] = static_cast<BYTE>(i);
  ASSERT_TRUE(card.UpdateBinary(data, &length));
  BYTE back[48] = {};
  ASSERT_TRUE(card.ReadBinary(back, &length));
  EXPECT_EQ(std::memcmp(back, data, 48), 0);
  EXPECT_EQ(tag->Block(6)[15], 47);
}

TEST_F(Modules, SicryptUserCardAuthenticationAndCounter) {
  auto sicrypt = std::make_shared<sim::SicryptCard>();
  ASSERT_TRUE(rm.InsertCard(kCardReader, sicrypt));
  CSICRYPTUserCard card;
  ASSERT_TRUE(card.ConnectCard(kCardReader, 0));
  std::wstring serial;
  ASSERT_TRUE(card.GetSerialNumber(serial));
  EXPECT_EQ(serial, L"5349430000000001");
  std::wstring pin = L"12345678";
  ASSERT_TRUE(card.VerifyPIN(pin, 0x01));

  const sim::Bytes key = sim::SicryptCard::Personalisation{}.authKey;
  BYTE challenge[8];
  ASSERT_TRUE(card.GenerateRandom(challenge, 8));
  BYTE cryptogram[8];
  Encipher(key.data(), challenge, cryptogram, 8);
  EXPECT_TRUE(card.ExternalAuthenticate(0x00, 0x01, cryptogram, 8));
  EXPECT_FALSE(card.ExternalAuthenticate(0x00, 0x01, cryptogram, 8)) << "one answer per challenge";
  BYTE data[256] = {9, 8, 7, 6, 5, 4, 3, 2};
  BYTE expected[8];
  Encipher(key.data(), data, expected, 8);
  ASSERT_TRUE(card.InternalAuthenticate(0x00, 0x01, data, 8));
  EXPECT_EQ(std::memcmp(data, expected, 8), 0);

  BYTE path[256] = {0x00, 0x10};
  int length = 2;
  ASSERT_TRUE(card.SelectFile(path, &length));
  BYTE record[4] = {};
  ASSERT_TRUE(card.ReadRecord(record));
  EXPECT_EQ(record[3], 100);
  BYTE by[4] = {0, 0, 0, 30};
  ASSERT_TRUE(card.Decrement(by));
  EXPECT_EQ(by[3], 70);
  BYTE tooMuch[4] = {0, 0, 0, 71};
  EXPECT_FALSE(card.Decrement(tooMuch));
  ASSERT_TRUE(card.ReadRecord(record));
  EXPECT_EQ(record[3], 70);
}

// MIFARE: the keys loaded into the reader, a sector trailer written through UpdateBinary
// and through a caller's own command, and a trailer read back (key B readable).
TEST_F(Modules, MifareKeysAndTrailersAreNotTraced) {
  auto tag = std::make_shared<sim::MifareClassicCard>();
  ASSERT_TRUE(rm.InsertCard(kCardReader, tag));
  CMifare card;
  ASSERT_TRUE(card.ConnectCard(kCardReader, 0));
  BYTE key[6] = {'1', '2', '3', '4', '5', '6'};
  ASSERT_TRUE(card.LoadKey(0x00, key, 0x00));
  ASSERT_TRUE(card.Authenticate(1, CMifare::kKeyA, 0x00));
  BYTE data[64] = {};
  const BYTE trailer[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xFF, 0x07, 0x80, 0x69,
                            0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A};
  std::memcpy(data + 48, trailer, 16);
  int length = 64;
  ASSERT_TRUE(card.UpdateBinary(data, &length));
  ASSERT_EQ(tag->Block(7)[0], 0xA1) << "the trailer was written";

  BYTE newKey[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  ASSERT_TRUE(card.LoadKey(0x01, newKey, 0x00));
  ASSERT_TRUE(card.Authenticate(1, CMifare::kKeyA, 0x01));
  BYTE read[] = {0xFF, 0xB0, 0x00, 0x07, 0x10};
  BYTE answer[512] = {};
  int n = 0;
  ASSERT_EQ(card.Transmit(read, sizeof(read), answer, &n), 1);
  ASSERT_EQ(n, 18);
  EXPECT_EQ(answer[10], 0x0F) << "key B reads back";
  BYTE write[5 + 16] = {0xFF, 0xD6, 0x00, 0x07, 0x10, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xFF, 0x07, 0x80, 0x69,
                        0x77, 0x66, 0x55, 0x44, 0x33, 0x22};
  ASSERT_EQ(card.Transmit(write, sizeof(write), answer, &n), 1);

  EXPECT_FALSE(Shows(std::string("123456")));
  EXPECT_FALSE(Shows(newKey, 6));
  EXPECT_FALSE(Shows(trailer + 10, 6));
  EXPECT_FALSE(Shows(write + 15, 6));
  EXPECT_NE(Output().find(L"FFD6000710"), std::wstring::npos) << "the trailer writes are traced";
}

// The modules' key files, plain and with their MAC.
TEST_F(Modules, ModuleKeyFilesAreNotTraced) {
  sim::SecureModuleCard::Personalisation p;
  p.loadKey = sim::Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  auto module = std::make_shared<sim::SecureModuleCard>(p);
  ASSERT_TRUE(rm.InsertCard(kSamReader, module));
  CEasySAM sam;
  ASSERT_TRUE(sam.ConnectCard(kSamReader, 0));
  const BYTE key[16] = {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21,
                        0x12, 0x03, 0xF4, 0xE5, 0xD6, 0xC7, 0xB8, 0xA9};
  BYTE file[256] = {0x02, 0x01, 0x01};
  std::memcpy(file + 3, key, 16);
  int length = 19;
  sim::Bytes loadKey = p.loadKey;
  ASSERT_TRUE(sam.LoadKeyFileEx(file, &length, 0x02, 0x00, loadKey.data()));
  std::memcpy(file + 3, key, 16);
  length = 19;
  sam.LoadKeyFile(file, &length, 0x03, 0x00);
  EXPECT_FALSE(Shows(key, 16));
  EXPECT_FALSE(Shows(key + 8, 8));
}

// The QVBA applet personalised on a card as delivered, as vornik-admin personalise does it:
// the secure channel, INSTALL [for load], LOAD, INSTALL with the initial PIN in C9, then
// the PIN verified and changed and a key imported.
TEST_F(Emulated, QvbaPersonalisationShowsNoPinOrKey) {
  sim::JcopCard::Personalisation factory;
  factory.applet = false;
  auto jcopCard = std::make_shared<sim::JcopCard>(factory);
  ASSERT_TRUE(rm.InsertCard(kCardReader, jcopCard));
  CJCOP jcop;
  ASSERT_TRUE(jcop.ConnectCard(kCardReader, 0));
  std::memcpy(jcop.ucStaticENC, sim::kGpTestKey.data(), 16);
  std::memcpy(jcop.ucStaticMAC, sim::kGpTestKey.data(), 16);
  std::memcpy(jcop.ucStaticDEK, sim::kGpTestKey.data(), 16);
  ASSERT_TRUE(jcop.Authenticate());

  const sim::Bytes& package = sim::QvbaApplet::kLoadFile;
  sim::Bytes forLoad = {static_cast<BYTE>(package.size())};
  forLoad.insert(forLoad.end(), package.begin(), package.end());
  forLoad.insert(forLoad.end(), {0x08, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(jcop.Install(0x02, 0x00, forLoad.data(), static_cast<int>(forLoad.size())));
  const sim::Bytes file = captest::LoadFile(captest::Components(package, {sim::QvbaApplet::kModule}, 200));
  const size_t block = CJCOP::kMaxCommandData - CJCOP::kMacSize;
  for (size_t at = 0, n = 0; at < file.size(); at += block, ++n) {
    sim::Bytes part(file.begin() + static_cast<std::ptrdiff_t>(at),
                    file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + block)));
    const BYTE p1 = at + block >= file.size() ? 0x80 : 0x00;
    ASSERT_TRUE(jcop.Load(p1, static_cast<BYTE>(n), part.data(), static_cast<int>(part.size())));
  }
  const std::string initial = "79146285";
  InstallParam param{};
  auto put = [](uint32_t* len, BYTE* field, const sim::Bytes& v) {
    *len = static_cast<uint32_t>(v.size());
    std::copy(v.begin(), v.end(), field);
  };
  put(&param.dwLoadFileAIDLen, param.ucLoadFileAID, package);
  put(&param.dwModuleAIDLen, param.ucModuleAID, sim::QvbaApplet::kModule);
  put(&param.dwApplicationAIDLen, param.ucApplicationAID, sim::Hex("F0 11 11 11 11"));
  put(&param.dwPrivilegesLen, param.ucPrivileges, {0x00});
  sim::Bytes c9 = {0xC9, static_cast<BYTE>(initial.size())};
  c9.insert(c9.end(), initial.begin(), initial.end());
  put(&param.dwInstallParamsLen, param.ucInstallParams, c9);
  ASSERT_TRUE(jcop.InstallSelectable(0x0C, 0x00, param));

  ASSERT_TRUE(jcop.SelectQVBA());
  std::wstring pin(initial.begin(), initial.end());
  ASSERT_TRUE(jcop.VerifyPIN(pin, 0x01));
  std::wstring oldPin(initial.begin(), initial.end()), newPin = L"50283617";
  ASSERT_TRUE(jcop.ChangePIN(oldPin, 0x01, newPin));
  std::wstring key = L"C1D2E3F405162738495A6B7C8D9EAFB0";
  jcop.ImportKey(0x02, key);  // the applet has no key store: refused, but sent

  EXPECT_FALSE(Shows(initial));
  EXPECT_FALSE(Shows(std::string("50283617")));
  EXPECT_FALSE(Shows(sim::Hex("C1 D2 E3 F4 05 16 27 38")));
  EXPECT_NE(Output().find(L"84E60C00"), std::wstring::npos) << "the INSTALL is traced";
}

// The last answer and the trace text do not outlive the session, nor the object.
TEST_F(Modules, TheLastAnswerAndTheTraceGoWithTheSession) {
  auto module = std::make_shared<sim::ProtosModule>();
  ASSERT_TRUE(rm.InsertCard(kSamReader, module));
  CProtos sam;
  ASSERT_TRUE(sam.ConnectCard(kSamReader, 0));
  std::wstring random;
  ASSERT_TRUE(sam.GenerateRandom(random, 16));
  ASSERT_EQ(sam.iResponseLen, 18);
  ASSERT_FALSE(sam.m_sTrace.empty());
  EXPECT_EQ(sam.DisConnectCard(), 1);
  EXPECT_EQ(sam.iResponseLen, 0);
  EXPECT_TRUE(std::all_of(sam.ucResponse, sam.ucResponse + sizeof(sam.ucResponse), [](BYTE b) { return b == 0; }));
  EXPECT_TRUE(sam.m_sTrace.empty());

  // The object built in storage of the test's own, so that its answer buffer can be looked
  // at after its destructor ran.
  alignas(CProtos) unsigned char storage[sizeof(CProtos)];
  CProtos* placed = new (storage) CProtos();
  ASSERT_TRUE(placed->ConnectCard(kSamReader, 0));
  ASSERT_TRUE(placed->GenerateRandom(random, 16));
  const size_t at = static_cast<size_t>(reinterpret_cast<unsigned char*>(placed->ucResponse) - storage);
  ASSERT_TRUE(std::any_of(storage + at, storage + at + 16, [](unsigned char b) { return b != 0; }));
  placed->~CProtos();
  EXPECT_TRUE(std::all_of(storage + at, storage + at + kResponseBufferSize,
                          [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace brisco_test
