#include "card/sicrypt_card.h"

#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "crypto/wipe.h"

namespace vornik {
namespace {

// The commands, as ISO/IEC 7816-4 and the card's personalisation define them.
constexpr BYTE kSelectIdentificationFile[] = {0x00, 0xA4, 0x08, 0x04, 0x02, 0x00, 0x03, 0x00};
constexpr BYTE kReadIdentifier[] = {0x00, 0xB0, 0x00, 0x02, 0x08};  // 8 bytes from offset 2
constexpr BYTE kRetryQuery[] = {0x00, 0x20, 0x00, 0x01, 0x00};      // VERIFY without data
constexpr BYTE kVerifyPin[] = {0x00, 0x20, 0x00, 0x01, 0x08};       // + PIN block
constexpr BYTE kSelectPinFile[] = {0x00, 0xA4, 0x08, 0x04, 0x02, 0x00, 0x09, 0x00};
constexpr BYTE kChangePin[] = {0x90, 0x24, 0x00, 0x01, 0x10};       // + old and new PIN block
constexpr BYTE kSelectCredentialFile[] = {0x00, 0xA4, 0x08, 0x04};  // + Lc, path from the MF
constexpr BYTE kReadCredentialFile[] = {0x00, 0xB0, 0x00, 0x00, 0xF0};
constexpr BYTE kUpdateCredentialFile[] = {0x00, 0xD6, 0x00, 0x00, 0xF0};  // + 240 bytes

// The "SICRYPT" path: file identifiers of two bytes each, at most four of them.
constexpr DWORD kPathMax = 8;

// What a status word means for this card.
enum class Sw {
  kAccepted,   // 90 xx
  kTriesLeft,  // 63 CX with X tries left (ISO/IEC 7816-4 counter)
  kBlocked,    // 63 C0: no try left
  kRefused,    // anything else
};

Sw Classify(BYTE sw1, BYTE sw2) {
  switch (sw1) {
    case 0x90:
      return Sw::kAccepted;
    case 0x63:
      return (sw2 & 0x0F) != 0 ? Sw::kTriesLeft : Sw::kBlocked;
    default:
      return Sw::kRefused;
  }
}

constexpr char kPinBlocked[] = "Your PIN is blocked! Please contact your administrator!";

}  // namespace

int CSicryptCard::GetCID() {
  if (!CheckConnection()) return 0;
  CardTransaction transaction(*this);
  if (!Send(kSelectIdentificationFile, sizeof kSelectIdentificationFile)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucSelectFile");
    return 0;
  }
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
    SetStatusText("Could not find the credential file!");
    WriteLog("CSicryptCard::GetCID() Error ucSelectFile != 9000");
    return 0;
  }
  if (!Send(kReadIdentifier, sizeof kReadIdentifier)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucReadCID");
    return 0;
  }
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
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
  if (!Send(kRetryQuery, sizeof kRetryQuery)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucCheckPINRetries");
    return 0;
  }
  // 90 00: the PIN was verified earlier on this connection.
  const bool verified = Classify(Sw1(), Sw2()) == Sw::kAccepted;
  iRetries = verified ? 3 : (Sw2() & 0x0F);
  if (iRetries == 0) {
    SetStatusText("Card blocked!");
    SetDetailText(kPinBlocked);
    WriteLog("Pin is blocked!");
    return 0;
  }
  if (iPINlen <= 0) {
    // A logon check proves the typed PIN: an earlier verification on this connection
    // (someone else's, perhaps) opens nothing.
    if (verified) WriteLog("iPINlen = 0 and bPinChecked is true!");
    SetStatusText("Wrong PIN!");
    return 0;
  }
  BYTE command[sizeof kVerifyPin + kPinMax];
  std::memcpy(command, kVerifyPin, sizeof kVerifyPin);
  MakePinBlock(ucPIN, iPINlen, command + sizeof kVerifyPin);
  if (!SendSecret(command, sizeof command)) return 0;
  char text[kTextSize];
  switch (Classify(Sw1(), Sw2())) {
    case Sw::kAccepted:
      break;
    case Sw::kTriesLeft:
      std::snprintf(text, sizeof text, "Could not verify the PIN! Retries left: %X.", Sw2() & 0x0F);
      SetStatusText(text);
      return 0;
    case Sw::kBlocked:
      SetStatusText(kPinBlocked);
      return 0;
    case Sw::kRefused:
      std::snprintf(text, sizeof text, "Could not verify the PIN! Error code: %02X %02X.", Sw1(), Sw2());
      SetStatusText(text);
      return 0;
  }
  std::memset(sUserName, 0, sizeof sUserName);
  std::memset(sDomain, 0, sizeof sDomain);
  crypto_internal::Wipe(sPassword, sizeof sPassword);
  BYTE area[kResponseSize] = {};
  int length = 0;
  const bool read = ReadCredentialFile(area, &length);
  const bool empty = read && IsEmptyArea(area, static_cast<size_t>(length), EmptyArea::kZeros);
  crypto_internal::Wipe(area, sizeof area);
  if (!read) return 0;
  if (empty) {
    WriteLog("Empty card -Enrollment");
    g_bEmptyCard = true;
  }
  return 1;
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
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
    SetStatusText("Could not select the PIN file!");
    WriteLog("CSicryptCard::ChangePIN() Error ucSelectFile != 9000");
    return false;
  }
  BYTE command[sizeof kChangePin + 2 * kPinMax];
  std::memcpy(command, kChangePin, sizeof kChangePin);
  MakePinBlock(ucPIN, iPINlen, command + sizeof kChangePin);
  MakePinBlock(ucNewPIN, iNewPINlen, command + sizeof kChangePin + kPinMax);
  if (!SendSecret(command, sizeof command)) return false;
  return PinChangeResult(Classify(Sw1(), Sw2()) == Sw::kAccepted);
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
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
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
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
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
  BYTE command[sizeof kUpdateCredentialFile + kCredentialAreaSicrypt];
  std::memcpy(command, kUpdateCredentialFile, sizeof kUpdateCredentialFile);
  std::memcpy(command + sizeof kUpdateCredentialFile, area, kCredentialAreaSicrypt);
  if (!SendSecret(command, sizeof command)) return false;
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
    SetStatusText("Could not update the credential file!");
    return false;
  }
  return true;
}

bool CSicryptCard::WriteCredentialFile() {
  if (!CheckConnection()) return false;
  // The record is checked before any command: a string or a record that the area
  // cannot hold is refused with the card untouched.
  BYTE area[kCredentialAreaSicrypt];
  const RecordResult r = EncodeCredentials(area, sizeof area);
  if (r != RecordResult::kOk) {
    if (r == RecordResult::kTooLarge) WriteLog("Credential information too large!");
    return false;
  }
  const bool ok = WriteArea(area);
  crypto_internal::Wipe(area, sizeof area);
  return ok;
}

bool CSicryptCard::EraseCredentialFile() {
  if (!CheckConnection()) return false;
  const BYTE area[kCredentialAreaSicrypt] = {};
  return WriteArea(area);
}

}  // namespace vornik
