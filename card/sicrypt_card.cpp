#include "card/sicrypt_card.h"

#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "base/wipe.h"

namespace vornik {
namespace {

// The commands, as ISO/IEC 7816-4 and the card's personalisation define them.
constexpr BYTE kSelectIdentificationFile[] = {0x00, 0xA4, 0x08, 0x04, 0x02, 0x00, 0x03, 0x00};
constexpr BYTE kReadIdentifier[] = {0x00, 0xB0, 0x00, 0x02, 0x08};  // 8 bytes from offset 2
constexpr BYTE kVerifyPin[] = {0x00, 0x20, 0x00, 0x01, 0x08};       // + PIN block
constexpr BYTE kSelectPinFile[] = {0x00, 0xA4, 0x08, 0x04, 0x02, 0x00, 0x09, 0x00};
constexpr BYTE kChangePin[] = {0x90, 0x24, 0x00, 0x01, 0x10};       // + old and new PIN block
constexpr BYTE kSelectCredentialFile[] = {0x00, 0xA4, 0x08, 0x04};  // + Lc, path from the MF
constexpr BYTE kReadCredentialFile[] = {0x00, 0xB0, 0x00, 0x00, 0xF0};
constexpr BYTE kUpdateCredentialFile[] = {0x00, 0xD6, 0x00, 0x00, 0xF0};  // + 240 bytes

// The "SICRYPT" path: file identifiers of two bytes each, at most four of them.
constexpr DWORD kPathMax = 8;

}  // namespace

int CSicryptCard::GetCID() {
  if (!CheckConnection()) return 0;
  CardTransaction transaction(*this);
  if (!Send(kSelectIdentificationFile, sizeof kSelectIdentificationFile)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucSelectFile");
    return 0;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not find the credential file!");
    WriteLog("CSicryptCard::GetCID() Error ucSelectFile != 9000");
    return 0;
  }
  if (!Send(kReadIdentifier, sizeof kReadIdentifier)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucReadCID");
    return 0;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not read CID!");
    WriteLog("Error ucReadCID != 9000");
    return 0;
  }
  if (DataLength() < static_cast<int>(kCardIdSize)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucReadCID");
    return 0;
  }
  std::memcpy(ucCID, ucResponse, kCardIdSize);
  return 1;
}

int CSicryptCard::CheckPINandState() {
  if (!GetCID()) return 0;
  return IsoCheckPinAndArea(kVerifyPin, false);
}

bool CSicryptCard::ChangePIN() {
  if (!CheckConnection()) return false;
  // The new PIN's byte count is the tile's: a hex PIN may hold zero bytes.
  if (iNewPINlen < 1 || iNewPINlen > kPinMax) {
    SetStatusText("Could not change the PIN on the card!");
    return false;
  }
  if (!Send(kSelectPinFile, sizeof kSelectPinFile)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucSelectFile");
    return false;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not select the PIN file!");
    WriteLog("CSicryptCard::ChangePIN() Error ucSelectFile != 9000");
    return false;
  }
  BYTE command[sizeof kChangePin + 2 * kPinMax];
  std::memcpy(command, kChangePin, sizeof kChangePin);
  MakePinBlock(ucPIN, iPINlen, command + sizeof kChangePin);
  MakePinBlock(ucNewPIN, iNewPINlen, command + sizeof kChangePin + kPinMax);
  if (!SendSecret(command, sizeof command)) return false;
  return PinChangeResult(IsoStatus() == IsoSw::kAccepted);
}

bool CSicryptCard::CredentialPath(BYTE* path, DWORD* pathLength) {
  // A value outside the format (empty, or more than four file identifiers) counts as
  // missing: it would select some other file.
  if (!TypePath(kCardTypeSicrypt, path, pathLength) || *pathLength == 0 || *pathLength > kPathMax) {
    SetPathMissingTexts();
    return false;
  }
  return true;
}

bool CSicryptCard::SelectCredentialFile(const BYTE* path, DWORD pathLength) {
  BYTE command[sizeof kSelectCredentialFile + 1 + kPathMax];
  std::memcpy(command, kSelectCredentialFile, sizeof kSelectCredentialFile);
  command[sizeof kSelectCredentialFile] = static_cast<BYTE>(pathLength);
  std::memcpy(command + sizeof kSelectCredentialFile + 1, path, pathLength);
  if (!Send(command, static_cast<DWORD>(sizeof kSelectCredentialFile + 1 + pathLength))) {
    SetStatusText(kCommunicationError);
    return false;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not find the credential file!");
    return false;
  }
  return true;
}

bool CSicryptCard::ReadCredentialFile(BYTE* buffer, int* length) {
  if (length) *length = 0;
  if (!buffer || !length || !CheckConnection()) return false;
  BYTE path[10];
  DWORD pathLength = 0;
  if (!CredentialPath(path, &pathLength)) return false;
  CardTransaction transaction(*this);
  if (!SelectCredentialFile(path, pathLength)) return false;
  if (!Send(kReadCredentialFile, sizeof kReadCredentialFile, true)) {
    SetStatusText(kCommunicationError);
    return false;
  }
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not read the credential file!");
    return false;
  }
  return TakeArea(buffer, length, kCredentialAreaSicrypt);
}

bool CSicryptCard::WriteArea(const BYTE* area) {
  BYTE path[10];
  DWORD pathLength = 0;
  if (!CredentialPath(path, &pathLength)) return false;
  CardTransaction transaction(*this);  // select and update with no other command between
  if (!SelectCredentialFile(path, pathLength)) return false;
  return IsoUpdateArea(kUpdateCredentialFile, area, kCredentialAreaSicrypt);
}

bool CSicryptCard::WriteCredentialFile() {
  if (!CheckConnection()) return false;
  // The record is checked before any command: a string or a record that the area
  // cannot hold is refused with the card untouched.
  return WriteRecordArea(kCredentialAreaSicrypt);
}

bool CSicryptCard::EraseCredentialFile() {
  if (!CheckConnection()) return false;
  const BYTE area[kCredentialAreaSicrypt] = {};
  return WriteArea(area);
}

}  // namespace vornik
