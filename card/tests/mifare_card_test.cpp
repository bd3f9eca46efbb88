// CMifareCard against a scripted reader and card: exact pseudo-APDUs, texts, retries.
#include "card/mifare_card.h"

#include <gtest/gtest.h>

#include "card/tests/card_test_support.h"

namespace cardtest {
namespace {

using vornik::CMifareCard;

const ScriptStep kGetUid{"FF CA 00 00 00", "4D 46 31 4B 90 00", "get UID"};
const ScriptStep kLoad{"FF 82 00 01 06 31 32 33 34 00 00", "90 00", "load PIN key, volatile slot 1"};
const ScriptStep kAuth{"FF 86 00 00 05 01 00 04 60 01", "90 00", "authenticate block 4 with key A"};
const std::string kData = "80 01 AA 81 00 82 00 00 00 00 00 00 00 00 00 00";
ScriptStep Read(int block, const std::string& answer) {
  char c[32];
  std::snprintf(c, sizeof c, "FF B0 00 %02X 00", block);
  return {c, answer, "read block"};
}
ScriptStep Update(int block, const std::string& data, const std::string& answer = "90 00") {
  char c[32];
  std::snprintf(c, sizeof c, "FF D6 00 %02X 10 ", block);
  return {c + data, answer, "update block"};
}
const std::vector<ScriptStep> kReads = {Read(4, kData + " 90 00"), Read(5, Repeat("00", 16) + " 90 00"),
                                        Read(6, Repeat("00", 16) + " 90 00")};
const std::string kTrailer = "00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF";

const Bytes kPin = {'1', '2', '3', '4'};
void WithPin(CMifareCard& c) { c.SetPIN(kPin.data(), 4); }
void WithPins(CMifareCard& c) {
  c.SetPIN(kPin.data(), 4);
  const Bytes fresh = {'5', '6'};
  c.SetNewPIN(fresh.data(), 2);
}
bool Check(CMifareCard& c) { return c.CheckPINandState() == 1; }
bool Change(CMifareCard& c) { return c.ChangePIN(); }

class MifareCardTest : public CardFixture {
 protected:
  void Run(const CardCase<CMifareCard>& row) { RunCase(row, kAtrMifare, vornik::kCardTypeMifare); }
};

TEST_F(MifareCardTest, CommandsTextsAndRetriesOfEveryOperation) {
  SetPath(L"MIFARE", Hex("00 04"));
  Bytes record(48);
  {
    const Bytes cid = Hex("4D 46 31 4B 4D 46 31 4B");
    ASSERT_EQ(vornik::EncodeRecord(kAtrMifare.data(), kAtrMifare.size(), cid.data(), 8, "bob", "",
                                   "pw", record.data(), record.size()),
              vornik::RecordResult::kOk);
  }
  const auto part = [&](int i) { return sim::ToHex(Bytes(record.begin() + 16 * i, record.begin() + 16 * i + 16)); };
  const auto enroll = [](CMifareCard& c) {
    std::strcpy(c.sUserName, "bob");
    std::strcpy(c.sPassword, "pw");
  };
  const std::vector<CardCase<CMifareCard>> rows = {
      {"UID twice is the identifier",
       [](CMifareCard& c) { return c.GetCID() == 1 && Bytes(c.ucCID, c.ucCID + 8) == Hex("4D 46 31 4B 4D 46 31 4B"); },
       {kGetUid}, true, "", ""},
      {"UID refused", [](CMifareCard& c) { return c.GetCID() == 1; },
       {{"FF CA 00 00 00", "6A 81", "get UID"}}, false, "Could not read CID!", "", -1, nullptr,
       "CMifareCard::GetCID() Error ucReadCID != 9000"},
      {"UID shorter than 4 bytes", [](CMifareCard& c) { return c.GetCID() == 1; },
       {{"FF CA 00 00 00", "4D 46 31 90 00", "get UID"}}, false, "Communication error!", ""},

      {"logon check reads blocks 4, 5, 6", Check, Steps({{kGetUid, kLoad, kAuth}, kReads}), true, "",
       "", -1, WithPin, "", 0},
      {"fresh sector (all FF) is an empty card", Check,
       Steps({{kGetUid, kLoad, kAuth},
              {Read(4, Repeat("FF", 16) + " 90 00"), Read(5, Repeat("FF", 16) + " 90 00"),
               Read(6, Repeat("FF", 16) + " 90 00")}}),
       true, "", "", -1, WithPin, "CMifareCard::CheckPINandState(): Empty card - Enrollment", 1},
      {"erased sector (zeros) is not empty for the logon check", Check,
       Steps({{kGetUid, kLoad, kAuth},
              {Read(4, Repeat("00", 16) + " 90 00"), Read(5, Repeat("00", 16) + " 90 00"),
               Read(6, Repeat("00", 16) + " 90 00")}}),
       true, "", "", -1, WithPin, "", 0},
      {"refused key load fails before any authentication", Check,
       {kGetUid, {"FF 82 00 01 06 31 32 33 34 00 00", "69 86", "load PIN key"}}, false,
       "Could not verify the PIN!", "CMifareCard::CheckPINandState(): LoadPIN2Reader: error code: 69 86.",
       -1, WithPin},
      {"key load answered without a status word", Check,
       {kGetUid, {"FF 82 00 01 06 31 32 33 34 00 00", "90", "load PIN key"}}, false,
       "CMifareCard::CheckPINandState() Communication error!", "", -1, WithPin, "Error ucCheckPINRetries"},
      {"wrong PIN: authentication refused", Check,
       {kGetUid, kLoad, {"FF 86 00 00 05 01 00 04 60 01", "63 00", "authenticate"}}, false,
       "Could not verify the PIN!", "", -1, WithPin, "CMifareCard::ReadCredentialFile: Verify PIN failed!"},
      {"a block refused", Check,
       {kGetUid, kLoad, kAuth, kReads[0], Read(5, "69 86")}, false,
       "Could not read the credential file!", "", -1, WithPin,
       "CMifareCard::ReadCredentialFile: ReadBinaryCredentialFile failed with 0x69 0x86"},
      {"a block shorter than 16 bytes", Check,
       {kGetUid, kLoad, kAuth, Read(4, "80 01 AA 90 00")}, false, "Communication error!", "", -1,
       WithPin},
      {"empty PIN: key FF 00 00 00 00 00", Check,
       {kGetUid, {"FF 82 00 01 06 FF 00 00 00 00 00", "90 00", "load"},
        {"FF 86 00 00 05 01 00 04 60 01", "63 00", "authenticate"}},
       false, "Could not verify the PIN!", ""},

      {"enroll: the identifier, the head block zeroed, the tail, the head last",
       [](CMifareCard& c) { return c.EnrollCard(); },
       {kGetUid, Update(4, Repeat("00", 16)), Update(5, part(1)), Update(6, part(2)), Update(4, part(0))},
       true, "", "", -1, enroll},
      {"write refused at the second block stops and fails",
       [](CMifareCard& c) { return c.EnrollCard(); },
       {kGetUid, Update(4, Repeat("00", 16)), Update(5, part(1), "69 82")}, false,
       "Could not update the credential file!", "", -1, enroll},
      {"record above 48 bytes: nothing written", [](CMifareCard& c) { return c.WriteCredentialFile(); },
       {}, false, "", "", -1,
       [](CMifareCard& c) {
         std::memset(c.sUserName, 'u', 15);
         std::memset(c.sDomain, 'd', 14);
         std::memset(c.sPassword, 'p', 14);
       },
       "Credential information too large!"},
      {"string above 255 bytes: nothing written", [](CMifareCard& c) { return c.WriteCredentialFile(); },
       {}, false, "", "", -1, [](CMifareCard& c) { std::memset(c.sPassword, 'p', 256); }},
      {"erase: three zero blocks", [](CMifareCard& c) { return c.EraseCredentialFile(); },
       {Update(4, Repeat("00", 16)), Update(5, Repeat("00", 16)), Update(6, Repeat("00", 16))}, true,
       "", ""},

      {"PIN change rewrites key A of the trailer, keeping access bits and key B", Change,
       {kLoad, kAuth, Read(7, kTrailer + " 90 00"),
        Update(7, "35 36 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF")},
       true, "", "", 3, WithPins},
      {"new PIN of 7 bytes refused before any command", Change, {}, false, "", "", -1,
       [](CMifareCard& c) {
         WithPin(c);
         const Bytes seven = {'1', '2', '3', '4', '5', '6', '7'};
         c.SetNewPIN(seven.data(), 7);
       },
       "Mifare PIN exceeds max value of 6!"},
      {"PIN change with the wrong PIN", Change,
       {kLoad, {"FF 86 00 00 05 01 00 04 60 01", "63 00", "authenticate"}}, false, "Wrong PIN!", "", -1,
       WithPins},
      {"PIN change: key load refused, nothing authenticated", Change,
       {{"FF 82 00 01 06 31 32 33 34 00 00", "69 87", "load"}}, false,
       "Could not change the PIN on the card!", "Error code: 69 87.", -1, WithPins},
      {"PIN change: trailer not readable", Change, {kLoad, kAuth, Read(7, "69 86")}, false,
       "Could not read the sector trailer!", "", -1, WithPins,
       "ucReadBinaryCredentialFile (ST) failed with 0x69 0x86"},
      {"PIN change: trailer write refused", Change,
       {kLoad, kAuth, Read(7, kTrailer + " 90 00"),
        Update(7, "35 36 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF", "69 86")},
       false, "Could not change the PIN on the card!", "", 6, WithPins},

      {"personalisation: the data blocks FF, in block order",
       [](CMifareCard& c) { return c.EmptyDataBlocks(0x00, 0x04); },
       {Update(4, Repeat("FF", 16)), Update(5, Repeat("FF", 16)), Update(6, Repeat("FF", 16))}, true, "", ""},
      {"personalisation: a data block refused stops at once",
       [](CMifareCard& c) { return c.EmptyDataBlocks(0x00, 0x04); },
       {Update(4, Repeat("FF", 16)), Update(5, Repeat("FF", 16), "69 82")}, false,
       "Could not update the credential file!", ""},
  };
  for (const auto& row : rows) Run(row);
}

TEST_F(MifareCardTest, PathSettingOutsideItsFormatIsRefusedLikeAMissingOne) {
  // Missing, 3 bytes, not the first block of a sector (would write over trailer 7), block 0.
  for (const Bytes& value : {Bytes{}, Hex("00 04 00"), Hex("00 05"), Hex("00 00"), Hex("01 04")}) {
    if (!value.empty()) SetPath(L"MIFARE", value);
    Run({"path " + sim::ToHex(value), [](CMifareCard& c) { return c.EraseCredentialFile(); }, {}, false,
         "Configuration path missing!", "Please check your setup!", -1, nullptr, "Can not get type path!"});
    Run({"read, path " + sim::ToHex(value),
         [](CMifareCard& c) {
           BYTE b[512];
           int n = 0;
           return c.ReadCredentialFile(b, &n);
         },
         {}, false, "Configuration path missing!", "Please check your setup!", -1, nullptr,
         "CMifareCard::ReadCredentialFile: Can not get type path!"});
  }
}

}  // namespace
}  // namespace cardtest
