// The DESFire EV1 card: the logon system's sequence with a host-side AES authentication,
// change of key 1 with its CRC-32, and the native refusals in the wrong order, with
// wrong lengths and before authentication; the saved state.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/crc32.h"
#include "sim/desfire.h"
#include "sim/scripted_card.h"
#include "sim/tests/emulator_steps.h"

namespace sim {
namespace {

using steps::Repeat;
using steps::RunSteps;

Bytes Wrap(uint8_t ins, const Bytes& data) {
  Bytes c = {0x90, ins, 0x00, 0x00};
  if (!data.empty()) {
    c.push_back(static_cast<uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
  }
  c.push_back(0x00);
  return c;
}

std::string Sw(const Bytes& r) {
  return r.size() < 2 ? "" : ToHex(Bytes(r.end() - 2, r.end()));
}

// The host's side of the EV1 AES authentication; the session key, or empty on a refusal.
struct Host {
  explicit Host(DesfireCard& c) : card(c) {}
  DesfireCard& card;
  std::array<uint8_t, 16> chain{};
  std::string lastStatus;

  void Cbc(bool encrypt, const Bytes& key, uint8_t* data, size_t blocks) {
    AesContext ctx;
    AesInit(&ctx, kAesModeCbc, 16, key.data(), chain.data());
    for (size_t i = 0; i < blocks; ++i) {
      if (encrypt) AesEncryptBlock(&ctx, data + 16 * i);
      else AesDecryptBlock(&ctx, data + 16 * i);
    }
    std::copy(ctx.ucChain, ctx.ucChain + 16, chain.begin());
    AesWipe(&ctx);
  }

  Bytes Authenticate(uint8_t keyNo, const Bytes& key, bool spoilRndB = false) {
    Bytes r = card.Transmit(Wrap(0xAA, {keyNo}));
    lastStatus = Sw(r);
    if (lastStatus != "91 AF" || r.size() != 18) return {};
    chain.fill(0);
    Bytes rndB(r.begin(), r.begin() + 16);
    Cbc(false, key, rndB.data(), 1);
    std::copy(r.begin(), r.begin() + 16, chain.begin());
    Bytes rndA(16);
    for (size_t i = 0; i < 16; ++i) rndA[i] = static_cast<uint8_t>(0xA0 + i);
    Bytes msg = rndA;
    for (size_t i = 1; i <= 16; ++i) msg.push_back(rndB[i % 16]);
    if (spoilRndB) msg[20] ^= 1;
    Cbc(true, key, msg.data(), 2);
    r = card.Transmit(Wrap(0xAF, msg));
    lastStatus = Sw(r);
    if (lastStatus != "91 00" || r.size() != 18) return {};
    Bytes answer(r.begin(), r.begin() + 16);
    Cbc(false, key, answer.data(), 1);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(answer[i], rndA[(i + 1) % 16]) << "RndA'";
    Bytes session;
    for (size_t i = 0; i < 4; ++i) session.push_back(rndA[i]);
    for (size_t i = 0; i < 4; ++i) session.push_back(rndB[i]);
    for (size_t i = 12; i < 16; ++i) session.push_back(rndA[i]);
    for (size_t i = 12; i < 16; ++i) session.push_back(rndB[i]);
    return session;
  }

  // The cryptogram of ChangeKey for the authenticated key (or, with oldKey, another one).
  Bytes ChangeKeyCommand(uint8_t keyNo, const Bytes& session, const Bytes& newKey,
                         const Bytes* oldKey = nullptr, bool spoilCrc = false) {
    Bytes plain = newKey;
    if (oldKey != nullptr) {
      for (size_t i = 0; i < 16; ++i) plain[i] ^= (*oldKey)[i];
    }
    plain.push_back(0x00);  // key version
    Bytes crcIn = {0xC4, keyNo};
    crcIn.insert(crcIn.end(), plain.begin(), plain.end());
    uint32_t crc = Crc32Desfire(crcIn.data(), crcIn.size());
    if (spoilCrc) crc ^= 1;
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    if (oldKey != nullptr) {
      const uint32_t c2 = Crc32Desfire(newKey.data(), newKey.size());
      for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(c2 >> (8 * i)));
    }
    plain.resize(32, 0x00);
    chain.fill(0);
    Cbc(true, session, plain.data(), 2);
    Bytes data = {keyNo};
    data.insert(data.end(), plain.begin(), plain.end());
    return Wrap(0xC4, data);
  }
};

Bytes Key(const DesfireCard& card, uint8_t k) {
  const auto v = card.KeyValue(DesfireCard::kDefaultAid, k);
  return v ? Bytes(v->begin(), v->end()) : Bytes{};
}

const Bytes kPinKey = Hex("31 32 33 34 35 36 37 38 31 32 33 34 35 36 37 38");
const Bytes kNewKey = Hex("34 37 31 31 00 00 00 00 34 37 31 31 00 00 00 00");
#define SELECT "90 5A 00 00 03 4C 4F 47 00"
#define READ48 "90 BD 00 00 07 00 00 00 00 30 00 00 00"

TEST(Desfire, LogonEnrollAndChangePinSequence) {
  DesfireCard card;
  Host host(card);
  RunSteps(card, {{"FF CA 00 00 00", "04 44 46 45 56 31 80 90 00", "UID from the reader"},
                  {SELECT, "91 00", "select the logon application"}});
  Bytes session = host.Authenticate(1, kPinKey);
  ASSERT_EQ(session.size(), 16u) << host.lastStatus;
  EXPECT_EQ(card.AuthenticatedKey(), 1);
  RunSteps(card, {
      {READ48, Repeat("00", 48) + "91 00", "empty file"},
      {"90 3D 00 00 27 00 00 00 00 20 00 00 " + Repeat("41", 32) + "00", "91 00", "bytes 0-31"},
      {"90 3D 00 00 17 00 20 00 00 10 00 00 " + Repeat("42", 16) + "00", "91 00", "bytes 32-47"},
      {"90 BD 00 00 07 00 1E 00 00 04 00 00 00", "41 41 42 42 91 00", "a part"},
      {"90 BD 00 00 07 00 20 00 00 00 00 00 00", Repeat("42", 16) + "91 00", "to the end"},
  });
  // Change key 1 to the new PIN while authenticated with it.
  EXPECT_EQ(Sw(card.Transmit(host.ChangeKeyCommand(1, session, kNewKey))), "91 00");
  EXPECT_EQ(Key(card, 1), kNewKey);
  EXPECT_EQ(card.AuthenticatedKey(), -1) << "changing the authenticated key ends the session";
  RunSteps(card, {{READ48, "91 AE", "read needs a new authentication"}});
  EXPECT_TRUE(host.Authenticate(1, kPinKey).empty());
  EXPECT_EQ(host.lastStatus, "91 AE") << "old PIN refused in part 2";
  EXPECT_EQ(host.Authenticate(1, kNewKey).size(), 16u) << "new PIN accepted";
  RunSteps(card, {{READ48, Repeat("41", 32) + Repeat("42", 16) + "91 00", "record kept"}});
}

TEST(Desfire, NativeRefusals) {
  DesfireCard card;
  Host host(card);
  RunSteps(card, {
      {READ48, "91 9D", "no application selected"},
      {"90 5A 00 00 02 4C 4F 00", "91 7E", "AID of 2 bytes"},
      {"90 5A 00 00 03 01 02 03 00", "91 A0", "unknown application"},
      {"90 AF 00 00 00", "91 1C", "additional frame with nothing going on"},
      {SELECT, "91 00", ""},
      {READ48, "91 AE", "before authentication"},
      {"90 3D 00 00 17 00 20 00 00 10 00 00 " + Repeat("42", 16) + "00", "91 AE",
       "write before authentication"},
      {"90 AA 00 00 01 05 00", "91 40", "no key 5"},
      {"90 AA 00 00 02 01 00 00", "91 7E", "two parameter bytes"},
      {"90 BD 00 00 06 00 00 00 00 30 00 00", "91 7E", "read parameters of 6 bytes"},
      {"90 BD 00 00 07 03 00 00 00 30 00 00 00", "91 F0", "no file 3"},
      {"90 C4 00 00 21 01 " + Repeat("00", 32) + " 00", "91 AE", "change key unauthenticated"},
      {"90 C4 00 00 10 01 " + Repeat("00", 15) + " 00", "91 7E", "short cryptogram"},
      {"90 99 00 00 00", "91 1C", "unknown command"},
      {"90 5A 01 00 03 4C 4F 47 00", "6A 86", "P1 not 0"},
      {"00 5A 00 00 03 4C 4F 47 00", "6E 00", "class 00"},
      {"90 5A 00", "67 00", "three bytes"},
  });
  // Part 2 answered wrongly, or not answered at all: no session.
  EXPECT_TRUE(host.Authenticate(1, kPinKey, /*spoilRndB=*/true).empty());
  EXPECT_EQ(host.lastStatus, "91 AE");
  RunSteps(card, {{READ48, "91 AE", "still not authenticated"}});
  EXPECT_EQ(Sw(card.Transmit(Wrap(0xAA, {0x01}))), "91 AF") << "part 1 only";
  RunSteps(card, {{READ48, "91 AE", "another command breaks the authentication off"},
                  {"90 AF 00 00 20 " + Repeat("00", 32) + " 00", "91 1C", "nothing to continue"}});
  // Authenticated: boundaries and a spoilt key-change cryptogram.
  const Bytes session = host.Authenticate(1, kPinKey);
  ASSERT_EQ(session.size(), 16u);
  RunSteps(card, {
      {"90 BD 00 00 07 00 30 00 00 01 00 00 00", "91 BE", "offset at the end"},
      {"90 BD 00 00 07 00 20 00 00 11 00 00 00", "91 BE", "one byte past the end"},
      {"90 3D 00 00 09 00 2F 00 00 02 00 00 41 42 00", "91 BE", "write past the end"},
      {"90 3D 00 00 09 00 00 00 00 03 00 00 41 42 00", "91 AF", "fewer data than the length: more frames"},
      {"90 AF 00 00 02 43 44 00", "91 7E", "a frame beyond the length"},
      {"90 3D 00 00 09 00 00 00 00 03 00 00 41 42 00", "91 AF", "again"},
      {"90 AF 00 00 01 43 00", "91 00", "the last frame completes the write"},
  });
  EXPECT_EQ(Sw(card.Transmit(host.ChangeKeyCommand(1, session, kNewKey, nullptr, true))), "91 1E");
  EXPECT_EQ(Key(card, 1), kPinKey) << "key kept on a bad CRC";
  EXPECT_EQ(Sw(card.Transmit(host.ChangeKeyCommand(0, session, kNewKey))), "91 AE")
      << "the master key needs the master key";
  EXPECT_EQ(card.AuthenticatedKey(), 1);
  RunSteps(card, {{SELECT, "91 00", "a new selection"}, {READ48, "91 AE", "ends the session"}});
}

TEST(Desfire, ChangeOfAnotherKeyKeepsTheSession) {
  DesfireCard card;
  Host host(card);
  RunSteps(card, {{SELECT, "91 00", ""}});
  const Bytes session = host.Authenticate(0, Bytes(16, 0x00));
  ASSERT_EQ(session.size(), 16u);
  // Key settings E.: only key 1 may change key 1; with the master key it is refused.
  const Bytes old = kPinKey;
  EXPECT_EQ(Sw(card.Transmit(host.ChangeKeyCommand(1, session, kNewKey, &old))), "91 AE");
  // The master key changes itself (same-key form) and the session ends.
  const Bytes master = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  EXPECT_EQ(Sw(card.Transmit(host.ChangeKeyCommand(0, session, master))), "91 00");
  EXPECT_EQ(Key(card, 0), master);
  EXPECT_EQ(card.AuthenticatedKey(), -1);
  // An application whose keys change with the master key (settings 0B): the other-key
  // form, and the session stays.
  const Bytes aid = Hex("01 02 03");
  ASSERT_TRUE(card.AddApplication(aid, 0x0B, {os::SecretBytes(16, 0), os::SecretBytes(16, 7)}));
  RunSteps(card, {{"90 5A 00 00 03 01 02 03 00", "91 00", ""}});
  const Bytes s2 = host.Authenticate(0, Bytes(16, 0x00));
  ASSERT_EQ(s2.size(), 16u);
  const Bytes seven(16, 7);
  EXPECT_EQ(Sw(card.Transmit(host.ChangeKeyCommand(1, s2, kNewKey, &seven))), "91 00");
  EXPECT_EQ(card.AuthenticatedKey(), 0);
  const auto k1 = card.KeyValue(aid, 1);
  ASSERT_TRUE(k1);
  EXPECT_EQ(Bytes(k1->begin(), k1->end()), kNewKey);
}

TEST(Desfire, DirectoryCommandsAndLongAnswers) {
  DesfireCard card;
  const Bytes aid = Hex("01 02 03");
  ASSERT_TRUE(card.AddApplication(aid, 0x0B, {os::SecretBytes(16, 0)}));
  ASSERT_TRUE(card.AddStandardFile(aid, 2, DesfireCard::AccessRights(0xE, 0xF, 0xF, 0), Bytes(100, 0x5A)));
  RunSteps(card, {
      {"90 6A 00 00 00", "4C 4F 47 01 02 03 91 00", "application identifiers"},
      {"90 60 00 00 00", "04 01 01 01 00 1A 05 91 AF", "version, hardware"},
      {"90 AF 00 00 00", "04 01 01 01 04 1A 05 91 AF", "software"},
      {"90 AF 00 00 00", "04 44 46 45 56 31 80 BA 7C 00 00 00 12 26 91 00", "UID, batch, date"},
      {"90 45 00 00 00", "0F 81 91 00", "PICC key settings"},
      {"90 5A 00 00 03 01 02 03 00", "91 00", ""},
      {"90 6F 00 00 00", "02 91 00", "file identifiers"},
      {"90 F5 00 00 01 02 00", "00 00 F0 EF 64 00 00 91 00", "file settings"},
      {"90 BD 00 00 07 02 00 00 00 00 00 00 00", Repeat("5A", 59) + "91 AF", "free read, frame 1"},
      {"90 AF 00 00 00", Repeat("5A", 41) + "91 00", "frame 2"},
      {"90 3D 00 00 08 02 00 00 00 01 00 00 41 00", "91 9D", "never writable"},
  });
}

TEST(Desfire, PersonalisationAndSavedState) {
  DesfireCard::Personalisation p;
  p.pin = "4711";
  p.record = Hex("80 01 41 81 00 82 01 42");
  DesfireCard card(p);
  EXPECT_EQ(Key(card, 1), kNewKey);
  EXPECT_EQ(ToHex(*card.FileContent(DesfireCard::kDefaultAid, 0)),
            ToHex(Hex("80 01 41 81 00 82 01 42" + Repeat("00", 40))));
  DesfireCard::Personalisation factory;
  factory.application = false;
  DesfireCard fresh(factory);
  RunSteps(fresh, {{"90 6A 00 00 00", "91 00", "as delivered: no application"},
                   {SELECT, "91 A0", ""}});

  RunSteps(card, {{SELECT, "91 00", ""}});
  const Bytes state = card.SaveState();
  std::string error;
  ASSERT_TRUE(fresh.LoadState(state, &error)) << error;
  EXPECT_EQ(fresh.SaveState(), state);
  EXPECT_EQ(Key(fresh, 1), kNewKey);
  RunSteps(fresh, {{READ48, "91 9D", "selection is not saved"}});
  Bytes damaged = state;
  damaged[20] ^= 0x40;
  EXPECT_FALSE(fresh.LoadState(damaged, &error));
  EXPECT_EQ(error, "card state damaged (checksum)");
  EXPECT_EQ(fresh.SaveState(), state) << "a refused state changes nothing";
}

}  // namespace
}  // namespace sim
