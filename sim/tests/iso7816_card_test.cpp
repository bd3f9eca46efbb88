// The ISO 7816-4 card emulator in its SICRYPT personalisation: command tables run
// against a fresh card, the security status across resets, the saved state and its
// rejection when damaged, and malformed commands.
#include <gtest/gtest.h>

#include "crypto/crc32.h"

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/iso7816_card.h"
#include "sim/scripted_card.h"
#include "sim/sicrypt_card.h"

namespace sim {
namespace {

std::string ToHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i != 0) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

struct Step {
  const char* command;
  const char* response;  // data and status word
  const char* what;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// PIN blocks of the default PIN "12345678", a wrong PIN, and a new PIN "4711".
#define PIN_OK "31 32 33 34 35 36 37 38"
#define PIN_BAD "31 32 33 34 35 36 37 39"
#define PIN_NEW "34 37 31 31 FF FF FF FF"
#define VERIFY_OK "00 20 00 01 08 " PIN_OK
#define VERIFY_BAD "00 20 00 01 08 " PIN_BAD
#define SELECT_CREDENTIALS "00 A4 08 04 04 50 00 50 01"
#define ZEROS16 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
#define ZEROS240 ZEROS16 ZEROS16 ZEROS16 ZEROS16 ZEROS16 ZEROS16 ZEROS16 ZEROS16 \
  ZEROS16 ZEROS16 ZEROS16 ZEROS16 ZEROS16 ZEROS16 ZEROS16

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"LogonSequenceOfTheCardClass",
       {
           {"00 A4 08 04 02 00 03 00", "62 0E 82 01 01 83 02 00 03 80 02 00 0A 8A 01 05 90 00",
            "select identification file: FCP of a 10-byte transparent EF"},
           {"00 B0 00 02 08", "53 49 43 00 00 00 00 01 90 00", "identifier at offset 2"},
           {"00 20 00 01 00", "63 C3", "retry query: 3 tries, not verified"},
           {VERIFY_OK, "90 00", "verify PIN 1"},
           {"00 20 00 01 00", "90 00", "retry query after verification"},
           {SELECT_CREDENTIALS, "90 00", "select by path without Le: no response data"},
           {"00 B0 00 00 F0", ZEROS240 "90 00", "fresh credential file: 240 zeros"},
       }},
      {"ReadBinaryOffsetsAndEnd",
       {
           {"00 A4 08 0C 02 00 03", "90 00", "select, no response data asked"},
           {"00 B0 00 08 04", "00 01 62 82", "2 of 4 bytes before the end: 62 82"},
           {"00 B0 00 00 00", "01 08 53 49 43 00 00 00 00 01 90 00", "Le 00: all up to the end"},
           {"00 B0 00 0A 01", "6B 00", "offset at the end"},
           {"00 B0 7F FF 01", "6B 00", "largest offset"},
           {"00 B0 00 00", "67 00", "no Le field"},
           {"00 B0 00 00 01 00", "67 00", "a data field"},
       }},
      {"UpdateBinaryWithOffsets",
       {
           {SELECT_CREDENTIALS, "90 00", "credential file"},
           {"00 D6 00 00 02 AA BB", "69 82", "update before verification"},
           {"00 B0 00 00 02", "69 82", "read before verification"},
           {VERIFY_OK, "90 00", "verify"},
           {"00 D6 00 EE 02 AA BB", "90 00", "last two bytes"},
           {"00 B0 00 EC 04", "00 00 AA BB 90 00", "read them back"},
           {"00 D6 00 EF 02 CC DD", "6A 84", "one byte past the end"},
           {"00 D6 00 F0 01 CC", "6B 00", "offset outside the file"},
           {"00 D6 00 00", "67 00", "no data"},
           {"00 D6 00 00 01 CC 00", "67 00", "an Le field"},
           {"00 B0 00 EE 02", "AA BB 90 00", "refused updates changed nothing"},
       }},
      {"PinRetriesBlockThePin",
       {
           {VERIFY_BAD, "63 C2", "first wrong PIN"},
           {VERIFY_BAD, "63 C1", "second"},
           {VERIFY_BAD, "63 C0", "third: blocked"},
           {"00 20 00 01 00", "63 C0", "retry query reports 0 tries"},
           {VERIFY_OK, "69 83", "the right PIN no longer helps"},
           {SELECT_CREDENTIALS, "90 00", "credential file"},
           {"00 B0 00 00 F0", "69 82", "still protected"},
       }},
      {"RightPinResetsTheCounter",
       {
           {VERIFY_BAD, "63 C2", "wrong"},
           {VERIFY_BAD, "63 C1", "wrong"},
           {VERIFY_OK, "90 00", "right"},
           {VERIFY_BAD, "63 C2", "counter back at 3, and the verification is lost"},
           {"00 20 00 01 00", "63 C2", "not verified any more"},
       }},
      {"VerifyLengthsAndReferences",
       {
           {"00 20 00 01 04 31 32 33 34", "67 00", "PIN block of 4 bytes: not counted"},
           {"00 20 00 01 00", "63 C3", "counter unchanged"},
           {"00 20 00 02 08 " PIN_OK, "6A 88", "unknown PIN reference"},
           {"00 20 01 01 08 " PIN_OK, "6A 86", "P1 not 00"},
           {"00 20 00 01 08 " PIN_OK " 00", "67 00", "an Le field after the PIN"},
       }},
      {"ChangePinInClass90",
       {
           {"00 A4 08 04 02 00 09 00", "62 0E 82 01 01 83 02 00 09 80 02 00 10 8A 01 05 90 00",
            "select PIN file"},
           {"00 B0 00 00 10", "69 85", "PIN file is never readable"},
           {"90 24 00 01 10 " PIN_BAD " " PIN_NEW, "63 C2", "wrong current PIN counts"},
           {"90 24 00 01 10 " PIN_OK " " PIN_NEW, "90 00", "change to 4711"},
           {VERIFY_OK, "63 C2", "old PIN is wrong now"},
           {"00 20 00 01 08 " PIN_NEW, "90 00", "new PIN"},
           {"90 24 00 01 10 " PIN_NEW " FF FF FF FF FF FF FF FF", "6A 80", "empty new PIN"},
           {"90 24 00 01 10 " PIN_NEW " 31 FF 32 FF FF FF FF FF", "6A 80", "not a PIN block"},
           {"90 24 00 01 08 " PIN_NEW, "67 00", "only one block"},
           {"90 B0 00 00 10", "6D 00", "class 90 has no READ BINARY"},
       }},
      {"SelectForms",
       {
           {"00 A4 00 00 02 50 00", "90 00", "DF 5000 by identifier from the MF"},
           {"00 A4 02 00 02 50 01", "90 00", "EF 5001 in the current DF"},
           {"00 A4 00 00 02 00 03", "90 00", "0003 found in the parent DF"},
           {"00 A4 01 00 02 50 01", "6A 82", "5001 is no child DF of the MF"},
           {"00 A4 00 00 02 50 00", "90 00", "back in DF 5000"},
           {"00 A4 03 00", "90 00", "parent: the MF"},
           {"00 A4 03 00", "6A 82", "the MF has no parent"},
           {"00 A4 09 00 04 50 00 50 01", "90 00", "path from the current DF (the MF)"},
           {"00 A4 00 00 00", "6F 0A 82 01 38 83 02 3F 00 8A 01 05 90 00",
            "the MF, FCI asked (Le present, no data)"},
           {"00 A4 00 00 02 3F 00 05", "6C 0C", "Le too short for the FCI"},
       }},
      {"MissingFilesAndWrongParameters",
       {
           {"00 A4 08 04 04 50 00 50 02 00", "6A 82", "no EF 5002"},
           {"00 A4 08 04 04 00 03 00 01", "6A 82", "0003 is no DF"},
           {"00 A4 08 04 06 3F 00 50 00 50 01", "6A 82", "the path excludes the MF id"},
           {"00 A4 08 04 03 50 00 50", "6A 87", "odd path length"},
           {"00 A4 08 04 00", "6A 87", "empty path"},
           {"00 A4 00 00 03 50 00 01", "6A 87", "identifier of 3 bytes"},
           {"00 A4 05 00 02 50 00", "6A 86", "unknown P1"},
           {"00 A4 08 01 02 00 03", "6A 86", "next occurrence"},
           {"00 A4 08 08 02 00 03", "6A 86", "FMD asked"},
       }},
      {"NoCurrentElementaryFile",
       {
           {"00 B0 00 00 08", "69 86", "after reset only the MF is selected"},
           {"00 D6 00 00 01 00", "69 86", "update likewise"},
           {"00 A4 08 04 02 50 00", "90 00", "a DF"},
           {"00 B0 00 00 08", "69 86", "selecting a DF leaves no current EF"},
           {"00 B0 83 00 08", "6A 82", "short EF identifier 3: none defined"},
           {"00 B0 A3 00 08", "6A 86", "bits 7-6 of P1 must be 0 with a short EF identifier"},
       }},
      {"ClassesAndInstructions",
       {
           {"80 A4 08 04 02 00 03", "6E 00", "proprietary class 80 unknown"},
           {"FF A4 08 04 02 00 03", "6E 00", "invalid class FF"},
           {"01 A4 08 04 02 00 03", "68 81", "logical channel 1"},
           {"40 A4 08 04 02 00 03", "68 81", "further interindustry class: channel 4"},
           {"0C A4 08 04 02 00 03", "68 82", "secure messaging"},
           {"10 A4 08 04 02 00 03", "68 84", "command chaining"},
           {"20 A4 08 04 02 00 03", "6E 00", "RFU class"},
           {"00 CA 00 00 08", "6D 00", "GET DATA is not offered"},
           {"00 B1 00 00 08", "6D 00", "odd READ BINARY"},
       }},
      {"MalformedLengths",
       {
           {"", "67 00", "empty"},
           {"00 A4 08", "67 00", "three bytes"},
           {"00 A4 08 04 02 00", "67 00", "Lc 2, one data byte"},
           {"00 A4 08 04 02 00 03 00 00", "67 00", "two bytes after the data"},
           {"00 B0 00 00 00 00", "67 00", "extended form cut short"},
           {"00 B0 00 00 00 00 00 00", "67 00", "extended Lc 0 with a byte"},
           {"00 A4 08 04 00 00 02 00 03 00 00", "62 0E 82 01 01 83 02 00 03 80 02 00 0A 8A 01 05 90 00",
            "extended case 4"},
           {"00 A4 08 04 00 00 05 00 03", "67 00", "extended Lc beyond the bytes"},
       }},
  };
  return cases;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CommandTable : public ::testing::TestWithParam<Case> {};

TEST_P(CommandTable, AnswersEachStep) {
  SicryptCard card;
  const Case& c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    const Bytes got = card.Transmit(Hex(s.command));
    EXPECT_EQ(ToHex(got), ToHex(Hex(s.response)))
        << "step " << i + 1 << " (" << s.what << "): " << s.command;
  }
}

INSTANTIATE_TEST_SUITE_P(Sicrypt, CommandTable, ::testing::ValuesIn(Cases()),
                         [](const auto& param) { return std::string(param.param.name); });

Bytes Send(Card& card, const std::string& hex) { return card.Transmit(Hex(hex)); }

TEST(Iso7816Card, ResetLosesSecurityStatusButNotCounters) {
  SicryptCard card;
  EXPECT_EQ(ToHex(Send(card, VERIFY_BAD)), "63 C2");
  EXPECT_EQ(ToHex(Send(card, VERIFY_OK)), "90 00");
  EXPECT_EQ(ToHex(Send(card, SELECT_CREDENTIALS)), "90 00");
  EXPECT_EQ(ToHex(Send(card, "00 B0 00 00 01")), "00 90 00");
  EXPECT_EQ(ToHex(Send(card, VERIFY_BAD)), "63 C2");
  card.Reset();
  EXPECT_FALSE(card.PinVerified(1));
  EXPECT_EQ(ToHex(Send(card, "00 B0 00 00 01")), "69 86") << "the MF is current after reset";
  EXPECT_EQ(ToHex(Send(card, SELECT_CREDENTIALS)), "90 00");
  EXPECT_EQ(ToHex(Send(card, "00 B0 00 00 01")), "69 82") << "verification lost";
  EXPECT_EQ(ToHex(Send(card, "00 20 00 01")), "63 C2") << "counter kept across the reset";
}

TEST(Iso7816Card, PersonalisationIsVisibleToTools) {
  SicryptCard::Personalisation p;
  p.identifier = Hex("01 02 03 04 05 06 07 08");
  p.pin = "4711";
  p.credentialPath = Hex("4C 00 4C 01 4C 02");
  SicryptCard card(p);
  EXPECT_EQ(ToHex(card.Identifier()), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(card.FileContent(Hex("4C 00 4C 01 4C 02"))->size(), 240u);
  EXPECT_EQ(ToHex(Send(card, "00 20 00 01 08 34 37 31 31 FF FF FF FF")), "90 00");
  EXPECT_EQ(ToHex(Send(card, "00 A4 08 04 06 4C 00 4C 01 4C 02")), "90 00");
  EXPECT_EQ(card.PinTriesLeft(1), 3);
  EXPECT_EQ(card.PinTriesLeft(2), -1);

  p.identifier = Hex("01 02");
  EXPECT_THROW(SicryptCard{p}, std::invalid_argument);
}

TEST(Iso7816Card, MakeCardKnowsSicrypt) {
  std::unique_ptr<Card> card = MakeCard("sicrypt");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(ToHex(card->Atr()), ToHex(SicryptCard::DefaultAtr()));
  EXPECT_EQ(MakeCard("nonesuch"), nullptr);
  EXPECT_EQ(CardFamilies().front(), "sicrypt");
}

// --- saved state -----------------------------------------------------------------------

void Reseal(Bytes& state) {
  const uint32_t crc = Crc32IsoHdlc(state.data(), state.size() - 4);
  for (int i = 0; i < 4; ++i) state[state.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

class SavedState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ToHex(Send(used_, VERIFY_BAD)), "63 C2");
    ASSERT_EQ(ToHex(Send(used_, VERIFY_OK)), "90 00");
    ASSERT_EQ(ToHex(Send(used_, SELECT_CREDENTIALS)), "90 00");
    ASSERT_EQ(ToHex(Send(used_, "00 D6 00 00 03 80 01 41")), "90 00");
    ASSERT_EQ(ToHex(Send(used_, "90 24 00 01 10 " PIN_OK " " PIN_NEW)), "90 00");
    ASSERT_EQ(ToHex(Send(used_, VERIFY_OK)), "63 C2");
    state_ = used_.SaveState();
  }

  SicryptCard used_;
  Bytes state_;
};

TEST_F(SavedState, RoundTripKeepsFilesPinsAndCounters) {
  SicryptCard fresh;
  std::string error;
  ASSERT_TRUE(fresh.LoadState(state_, &error)) << error;
  EXPECT_EQ(fresh.SaveState(), state_);
  EXPECT_EQ(ToHex(Send(fresh, "00 20 00 01")), "63 C2") << "counter and no verification";
  EXPECT_EQ(ToHex(Send(fresh, "00 20 00 01 08 " PIN_NEW)), "90 00") << "the changed PIN";
  EXPECT_EQ(ToHex(Send(fresh, SELECT_CREDENTIALS)), "90 00");
  EXPECT_EQ(ToHex(Send(fresh, "00 B0 00 00 04")), "80 01 41 00 90 00");
}

TEST_F(SavedState, EveryTruncationIsRejected) {
  for (size_t n = 0; n < state_.size(); ++n) {
    SicryptCard card;
    std::string error;
    EXPECT_FALSE(card.LoadState(Bytes(state_.begin(), state_.begin() + static_cast<long>(n)),
                                &error))
        << n;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ToHex(Send(card, "00 20 00 01")), "63 C3") << "card unchanged";
  }
}

TEST_F(SavedState, EveryFlippedByteIsRejected) {
  for (size_t i = 0; i < state_.size(); ++i) {
    Bytes bad = state_;
    bad[i] ^= 0x5A;
    SicryptCard card;
    EXPECT_FALSE(card.LoadState(bad)) << "byte " << i;
  }
}

TEST_F(SavedState, WellSealedButInconsistentStatesAreRejected) {
  // Offsets into the state: magic 8, version 2, tag length 1 + "sicrypt" 7, file count 2;
  // the MF record starts at 20.
  struct Edit {
    const char* what;
    size_t offset;
    uint8_t value;
    const char* error;
  };
  const Edit edits[] = {
      {"version 2", 9, 0x02, "version"},
      {"another family", 11, 'S', "family"},
      {"no files", 19, 0x00, "number of files"},
      {"MF identifier", 20, 0x3E, "MF"},
      {"MF not a DF", 22, 0x00, "MF"},
      {"unknown flags", 22, 0x07, "flags"},
      {"first EF's parent is itself", 37, 0x01, "parent"},
  };
  for (const Edit& e : edits) {
    Bytes bad = state_;
    bad[e.offset] = e.value;
    Reseal(bad);
    SicryptCard card;
    std::string error;
    EXPECT_FALSE(card.LoadState(bad, &error)) << e.what;
    EXPECT_NE(error.find(e.error), std::string::npos) << e.what << ": " << error;
  }
  // A file length running past the end of the state.
  Bytes longer = state_;
  longer[31] = 0xFF;  // the MF's content length (high byte): past the end
  Reseal(longer);
  SicryptCard card;
  EXPECT_FALSE(card.LoadState(longer));
  // Trailing bytes.
  Bytes trailing = state_;
  trailing.insert(trailing.end() - 4, 0x00);
  Reseal(trailing);
  std::string error;
  EXPECT_FALSE(card.LoadState(trailing, &error));
  EXPECT_NE(error.find("trailing"), std::string::npos) << error;
}

TEST(Iso7816Card, GenericStateIsNotASicryptState) {
  Iso7816Card generic(SicryptCard::DefaultAtr());
  SicryptCard card;
  std::string error;
  EXPECT_FALSE(card.LoadState(generic.SaveState(), &error));
  EXPECT_NE(error.find("iso7816"), std::string::npos) << error;
  EXPECT_TRUE(generic.LoadState(generic.SaveState()));
}

// --- malformed commands ----------------------------------------------------------------

TEST(Iso7816Card, RandomCommandsAlwaysGetAStatusWord) {
  // Every answer ends in a status word, and none crashes the card: commands of random
  // length and content, biased towards the implemented instructions and short lengths.
  std::mt19937 rng(7816);
  SicryptCard card;
  const uint8_t ins[] = {0xA4, 0xB0, 0xD6, 0x20, 0x24, 0x00, 0xFF};
  for (int i = 0; i < 20000; ++i) {
    Bytes cmd(rng() % 24);
    for (auto& b : cmd) b = static_cast<uint8_t>(rng());
    if (cmd.size() > 1) cmd[1] = ins[rng() % sizeof(ins)];
    if (cmd.size() > 0 && rng() % 2) cmd[0] = (rng() % 3) ? 0x00 : 0x90;
    if (cmd.size() > 4 && rng() % 2) cmd[4] = static_cast<uint8_t>(cmd.size() - 5 - rng() % 2);
    const Bytes r = card.Transmit(cmd);
    ASSERT_GE(r.size(), 2u) << ToHex(cmd);
    ASSERT_LE(r.size(), 258u) << ToHex(cmd);
    if (rng() % 500 == 0) card.Reset();
  }
}

}  // namespace
}  // namespace sim
