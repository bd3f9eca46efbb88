// CQVBACard against a scripted card: exact command bytes, texts and retry counts.
#include "card/qvba_card.h"

#include <gtest/gtest.h>

#include "card/tests/card_test_support.h"

namespace cardtest {
namespace {

using vornik::CQVBACard;

// CPLC: tag 9F 7F, length 2A, 42 bytes; bytes 10 to 17 are the card identifier.
const std::string kCplc = "9F 7F 2A 47 90 50 40 47 91 81 02 31 00 " "A1 A2 A3 A4 A5 A6 A7 A8 " +
                          Repeat("00", 24);
const ScriptStep kSelectCm{"00 A4 04 00 05 A0 00 00 00 03 00", "6F 10 84 08 A0 00 00 00 03 00 00 00 90 00",
                           "select card manager"};
const ScriptStep kCplcStep{"00 CA 9F 7F 00", kCplc + " 90 00", "get CPLC data"};
const ScriptStep kSelectApplet{"00 A4 04 00 05 F0 41 48 43 04 00", "90 00", "select applet"};
const ScriptStep kRetry3{"00 20 00 01 00", "63 C3", "retry query"};
const std::string kBlock = "31 32 33 34 FF FF FF FF";
const ScriptStep kVerify{"00 20 00 00 08 " + kBlock, "90 00", "verify PIN"};
const ScriptStep kRead{"90 B0 00 00 F0", "80 01 AA 81 00 82 00 " + Repeat("00", 233) + " 90 00",
                       "read store"};

const std::vector<ScriptStep> kCid = {kSelectCm, kCplcStep, kSelectApplet};
const Bytes kPin = {'1', '2', '3', '4'};
void WithPin(CQVBACard& c) { c.SetPIN(kPin.data(), 4); }
void WithPins(CQVBACard& c) {
  c.SetPIN(kPin.data(), 4);
  const Bytes fresh = {0x12, 0x00, 0x34};
  c.SetNewPIN(fresh.data(), 3);
}
bool Check(CQVBACard& c) { return c.CheckPINandState() == 1; }
ScriptStep VerifyAnswer(const std::string& sw) { return {"00 20 00 00 08 " + kBlock, sw, "verify PIN"}; }

class QvbaCardTest : public CardFixture {};

TEST_F(QvbaCardTest, CommandsTextsAndRetriesOfEveryOperation) {
  SetPath(L"JCOP", {});  // empty: the built-in applet identifier
  const std::vector<CardCase<CQVBACard>> rows = {
      {"identifier from the CPLC data, then the applet selected",
       [](CQVBACard& c) {
         return c.GetCID() == 1 && Bytes(c.ucCID, c.ucCID + 8) == Hex("A1 A2 A3 A4 A5 A6 A7 A8");
       },
       kCid, true, "", "", -1, nullptr, "QVBA:GetCID() passed!"},
      {"the applet's answer to its selection does not matter to the identifier",
       [](CQVBACard& c) { return c.GetCID() == 1; },
       {kSelectCm, kCplcStep, {"00 A4 04 00 05 F0 41 48 43 04 00", "6A 82", "select applet"}}, true,
       "Could not select the JCOP applet QVBA!", "", -1, nullptr, "Error ucSelectApplet != 9000"},
      {"card manager missing", [](CQVBACard& c) { return c.GetCID() == 1; },
       {{"00 A4 04 00 05 A0 00 00 00 03 00", "6A 82", "select card manager"}}, false,
       "Could not find the credential file!", "", -1, nullptr,
       "CQVBACard::GetCID(): Error ucSelectFile != 9000"},
      {"CPLC refused", [](CQVBACard& c) { return c.GetCID() == 1; },
       {kSelectCm, {"00 CA 9F 7F 00", "6A 88", "get CPLC data"}}, false, "Could not read CID!", "",
       -1, nullptr, "Error ucReadCID != 9000"},
      {"CPLC shorter than the bytes taken", [](CQVBACard& c) { return c.GetCID() == 1; },
       {kSelectCm, {"00 CA 9F 7F 00", "9F 7F 2A 47 90 50 40 47 91 81 02 31 00 A1 A2 A3 A4 A5 A6 A7 90 00",
                    "get CPLC data"}},
       false, "Communication error!", "", -1, nullptr, "Error ucReadCID"},

      {"logon check", Check, Steps({kCid, {kSelectApplet, kRetry3, kVerify, kRead}}), true, "", "", 3,
       WithPin, "", 0},
      {"erased store raises the empty-card flag", Check,
       Steps({kCid, {kSelectApplet, kRetry3, kVerify,
                     {"90 B0 00 00 F0", Repeat("00", 240) + " 90 00", "read store"}}}),
       true, "", "", 3, WithPin, "Empty card -Enrollment", 1},
      {"blocked: no PIN sent", Check,
       Steps({kCid, {kSelectApplet, {"00 20 00 01 00", "63 C0", "retry query"}}}), false,
       "Card blocked!", "Your PIN is blocked! Please contact your administrator!", 0, WithPin,
       "Pin is blocked!"},
      {"wrong PIN, 1 try left", Check, Steps({kCid, {kSelectApplet, kRetry3, VerifyAnswer("63 C1")}}),
       false, "Wrong PIN!", "Retries left: 1.", 3, WithPin},
      {"wrong PIN, none left", Check, Steps({kCid, {kSelectApplet, kRetry3, VerifyAnswer("63 C0")}}),
       false, "Wrong PIN!", "Your PIN is blocked! Please contact your administrator!", 3, WithPin},
      {"PIN refused otherwise", Check, Steps({kCid, {kSelectApplet, kRetry3, VerifyAnswer("69 85")}}),
       false, "Wrong PIN!", "Error code: 69 85.", 3, WithPin},
      {"verified earlier and no PIN typed: refused, nothing read", Check,
       Steps({kCid, {kSelectApplet, {"00 20 00 01 00", "90 00", "retry query"}}}), false, "Wrong PIN!",
       "", 3, nullptr, "iPINlen = 0 and bPinChecked is true!"},
      {"store refused", Check,
       Steps({kCid, {kSelectApplet, kRetry3, kVerify, {"90 B0 00 00 F0", "69 82", "read store"}}}),
       false, "Could not read the credential file!", "", 3, WithPin},
      {"store shorter than 240 bytes", Check,
       Steps({kCid, {kSelectApplet, kRetry3, kVerify, {"90 B0 00 00 F0", Repeat("11", 239) + " 90 00", "read store"}}}),
       false, "Communication error!", "", 3, WithPin},

      {"PIN change keeps the hex PIN's byte count", [](CQVBACard& c) { return c.ChangePIN(); },
       {kSelectApplet,
        {"00 24 00 00 12 08 " + kBlock + " 08 12 00 34 FF FF FF FF FF", "90 00", "change PIN"}},
       true, "", "", 3, WithPins},
      {"PIN change refused", [](CQVBACard& c) { return c.ChangePIN(); },
       {kSelectApplet,
        {"00 24 00 00 12 08 " + kBlock + " 08 12 00 34 FF FF FF FF FF", "63 C2", "change PIN"}},
       false, "Could not change the PIN on the card!", "", 2, WithPins},

      {"erase: 240 zero bytes", [](CQVBACard& c) { return c.EraseCredentialFile(); },
       {{"90 D6 00 00 F0 " + Repeat("00", 240), "90 00", "update store"}}, true, "", ""},
      {"update refused", [](CQVBACard& c) { return c.EraseCredentialFile(); },
       {{"90 D6 00 00 F0 " + Repeat("00", 240), "6A 84", "update store"}}, false,
       "Could not update the credential file!", ""},
      {"string above 255 bytes: nothing sent", [](CQVBACard& c) { return c.WriteCredentialFile(); },
       {}, false, "", "", -1, [](CQVBACard& c) { std::memset(c.sPassword, 'p', 256); }},
  };
  for (const auto& row : rows) RunCase(row, kAtrQvba, vornik::kCardTypeQvba);
}

TEST_F(QvbaCardTest, AppletIdentifierFromThePathSetting) {
  const CardCase<CQVBACard> seven = {
      "7-byte identifier: Lc 07 and Le 00", [](CQVBACard& c) { return c.SelectQVBA(); },
      {{"00 A4 04 00 07 D2 76 00 01 18 00 01 00", "90 00", "select applet"}}, true, "", ""};
  SetPath(L"JCOP", Hex("D2 76 00 01 18 00 01"));
  RunCase(seven, kAtrQvba, vornik::kCardTypeQvba);
}

TEST_F(QvbaCardTest, NoAppletIdentifierSettingAtAll) {
  const CardCase<CQVBACard> missing = {"no JCOP value", [](CQVBACard& c) { return c.SelectQVBA(); },
                                       {}, false, "Configuration path missing!",
                                       "Please check your setup!", -1, nullptr,
                                       "Can not get type path for QVBA type!"};
  RunCase(missing, kAtrQvba, vornik::kCardTypeQvba);
}

}  // namespace
}  // namespace cardtest
