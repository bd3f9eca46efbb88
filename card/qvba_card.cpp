#include "card/qvba_card.h"

#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "base/wipe.h"

namespace vornik {
namespace {

// The commands. Card manager: selection by the GlobalPlatform RID (a partial AID, ISO/IEC
// 7816-4 SELECT by DF name) and the CPLC data object 9F7F; applet: ISO VERIFY and CHANGE
// REFERENCE DATA, and the store in its own class 90.
constexpr BYTE kSelectCardManager[] = {0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00};
constexpr BYTE kGetCplcData[] = {0x00, 0xCA, 0x9F, 0x7F, 0x00};
constexpr BYTE kSelectApplet[] = {0x00, 0xA4, 0x04, 0x00};  // + Lc, AID, Le 00
constexpr BYTE kVerifyPin[] = {0x00, 0x20, 0x00, 0x00, 0x08};  // + PIN block
constexpr BYTE kChangePin[] = {0x00, 0x24, 0x00, 0x00, 0x12};  // + 08 old block 08 new block
constexpr BYTE kReadStore[] = {0x90, 0xB0, 0x00, 0x00, 0xF0};
constexpr BYTE kUpdateStore[] = {0x90, 0xD6, 0x00, 0x00, 0xF0};  // + 240 bytes

constexpr DWORD kAidMax = 10;

}  // namespace

bool CQVBACard::SelectQVBA() {
  if (!CheckConnection()) return false;
  BYTE aid[10] = {};
  DWORD aidLength = 0;
  if (!TypePath(kCardTypeQvba, aid, &aidLength) || aidLength > kAidMax) {
    SetPathMissingTexts();
    WriteLog("Can not get type path for QVBA type!");
    return false;
  }
  if (aidLength == 0) {
    aidLength = sizeof kQvbaDefaultAid;
    std::memcpy(aid, kQvbaDefaultAid, aidLength);
  }
  BYTE command[sizeof kSelectApplet + 1 + kAidMax + 1];
  std::memcpy(command, kSelectApplet, sizeof kSelectApplet);
  command[sizeof kSelectApplet] = static_cast<BYTE>(aidLength);
  std::memcpy(command + sizeof kSelectApplet + 1, aid, aidLength);
  command[sizeof kSelectApplet + 1 + aidLength] = 0x00;  // Le
  if (!Send(command, static_cast<DWORD>(sizeof kSelectApplet + 2 + aidLength))) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucSelectFile");
    return false;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not select the JCOP applet QVBA!");
    WriteLog("Error ucSelectApplet != 9000");
    return false;
  }
  return true;
}

int CQVBACard::GetCID() {
  if (!CheckConnection()) return 0;
  CardTransaction transaction(*this);
  if (!Send(kSelectCardManager, sizeof kSelectCardManager)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucSelectFile");
    return 0;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not find the credential file!");
    WriteLog("CQVBACard::GetCID(): Error ucSelectFile != 9000");
    return 0;
  }
  if (!Send(kGetCplcData, sizeof kGetCplcData)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucReadCID");
    return 0;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not read CID!");
    WriteLog("Error ucReadCID != 9000");
    return 0;
  }
  // IC fabrication date, serial number and batch identifier of the CPLC data.
  if (!QvbaCardId(ucResponse, static_cast<size_t>(DataLength()), ucCID)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucReadCID");
    return 0;
  }
  SelectQVBA();  // the store commands work on the applet selected last
  WriteLog("QVBA:GetCID() passed!");
  return 1;
}

int CQVBACard::CheckPINandState() {
  if (!CheckConnection() || !GetCID() || !SelectQVBA()) return 0;
  return IsoCheckPinAndArea(kVerifyPin, true);
}

bool CQVBACard::ChangePIN() {
  if (!CheckConnection()) return false;
  // The new PIN's byte count is the tile's: a hex PIN may hold zero bytes.
  if (iNewPINlen < 1 || iNewPINlen > kPinMax) {
    SetStatusText("Could not change the PIN on the card!");
    return false;
  }
  if (!SelectQVBA()) return false;
  BYTE command[sizeof kChangePin + 2 + 2 * kPinMax];
  std::memcpy(command, kChangePin, sizeof kChangePin);
  BYTE* p = command + sizeof kChangePin;
  p[0] = kPinMax;
  MakePinBlock(ucPIN, iPINlen, p + 1);
  p[1 + kPinMax] = kPinMax;
  MakePinBlock(ucNewPIN, iNewPINlen, p + 2 + kPinMax);
  if (!SendSecret(command, sizeof command)) return false;
  return PinChangeResult(IsoStatus() == IsoSw::kAccepted);
}

bool CQVBACard::ReadCredentialFile(BYTE* buffer, int* length) {
  if (length) *length = 0;
  if (!buffer || !length || !HasConnection()) return false;
  CardTransaction transaction(*this);
  if (!Send(kReadStore, sizeof kReadStore, true)) {
    SetStatusText(kCommunicationError);
    return false;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not read the credential file!");
    return false;
  }
  return TakeArea(buffer, length, kCredentialAreaQvba);
}

bool CQVBACard::WriteArea(const BYTE* area) {
  return IsoUpdateArea(kUpdateStore, area, kCredentialAreaQvba);
}

bool CQVBACard::WriteCredentialFile() {
  if (!HasConnection()) return false;
  // Checked before any command: a string or record the store cannot hold is refused.
  return WriteRecordArea(kCredentialAreaQvba);
}

bool CQVBACard::EraseCredentialFile() {
  if (!HasConnection()) return false;
  const BYTE area[kCredentialAreaQvba] = {};
  return WriteArea(area);
}

}  // namespace vornik
