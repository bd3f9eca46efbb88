#include "card/mifare_card.h"

#include <cstdio>
#include <cstring>

#include "base/wipe.h"
#include "platform/log.h"
#include "platform/reader.h"

namespace vornik {
namespace {

// PC/SC part 3 storage-card commands (class FF).
constexpr BYTE kGetUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
// LOAD KEY, P1 00: the reader's volatile memory; P2 01: key slot 1; Lc 06 + key.
constexpr BYTE kLoadKey[] = {0xFF, 0x82, 0x00, 0x01, 0x06};
// GENERAL AUTHENTICATE: data version 01, block (2 bytes), key type 60 (key A), slot 01.
constexpr BYTE kAuthenticate[] = {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01};  // + block, 60, 01
constexpr BYTE kKeyTypeA = 0x60;
constexpr BYTE kKeySlot = 0x01;
constexpr BYTE kReadBlock[] = {0xFF, 0xB0};    // + block high, block low, Le 00
constexpr BYTE kUpdateBlock[] = {0xFF, 0xD6};  // + block high, block low, Lc 10, 16 bytes
constexpr size_t kBlockSize = 16;
constexpr int kDataBlocks = 3;  // then the sector trailer

// Storage-card answers: 90 00 success; 63 00 the operation failed (a refused key or
// authentication), 69 xx refused for the card's access conditions, 6A 81/6A 82 not
// supported or no such block.
enum class Sw { kAccepted, kFailed, kNotAllowed, kRefused };

Sw Classify(BYTE sw1, BYTE /*sw2*/) {
  switch (sw1) {
    case 0x90:
      return Sw::kAccepted;
    case 0x63:
      return Sw::kFailed;
    case 0x69:
      return Sw::kNotAllowed;
    default:
      return Sw::kRefused;
  }
}


void AuthenticateCommand(BYTE high, BYTE low, BYTE* out) {
  std::memcpy(out, kAuthenticate, sizeof kAuthenticate);
  out[6] = high;
  out[7] = low;
  out[8] = kKeyTypeA;
  out[9] = kKeySlot;
}

// UPDATE BINARY of one block: 21 bytes at out.
void UpdateCommand(BYTE high, BYTE block, const BYTE* data, BYTE* out) {
  out[0] = kUpdateBlock[0];
  out[1] = kUpdateBlock[1];
  out[2] = high;
  out[3] = block;
  out[4] = static_cast<BYTE>(kBlockSize);
  std::memcpy(out + 5, data, kBlockSize);
}

void ReadCommand(BYTE high, BYTE low, BYTE* out) {
  out[0] = kReadBlock[0];
  out[1] = kReadBlock[1];
  out[2] = high;
  out[3] = low;
  out[4] = 0x00;
}

}  // namespace

void MakeMifarePinKey(const BYTE* pin, int length, BYTE key[6]) {
  std::memset(key, 0, kMifarePinMax);
  if (length > kMifarePinMax) length = kMifarePinMax;
  if (!pin || length <= 0) {
    key[0] = 0xFF;
    return;
  }
  std::memcpy(key, pin, static_cast<size_t>(length));
}

bool CMifareCard::FirstBlock(BYTE* high, BYTE* low, const char* logLine) {
  BYTE path[10] = {};
  DWORD length = 0;
  // Two bytes, high first, naming the first block of a four-block sector other than the
  // manufacturer's sector 0 block 0: any other value would put the record over a sector
  // trailer, and the card would be locked for good.
  const bool ok = TypePath(kCardTypeMifare, path, &length) && length == 2 && path[0] == 0 &&
                  path[1] != 0 && path[1] % 4 == 0 && path[1] < 128;
  if (!ok) {
    SetPathMissingTexts();
    WriteLog(logLine);
    return false;
  }
  *high = path[0];
  *low = path[1];
  return true;
}

int CMifareCard::LoadKey(const BYTE* pin, int length) {
  BYTE command[sizeof kLoadKey + kMifarePinMax];
  std::memcpy(command, kLoadKey, sizeof kLoadKey);
  MakeMifarePinKey(pin, length, command + sizeof kLoadKey);
  const bool sent = Send(command, sizeof command, true);
  SecureWipe(command, sizeof command);
  if (!sent) return -1;
  return Classify(Sw1(), Sw2()) == Sw::kAccepted ? 1 : 0;
}

int CMifareCard::GetCID() {
  if (!CheckConnection("CMifareCard::GetCID() ")) return 0;
  if (!Send(kGetUid, sizeof kGetUid)) {
    SetStatusText(kCommunicationError);
    WriteLog("CMifareCard::GetCID(): Error ucReadCID");
    return 0;
  }
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
    SetStatusText("Could not read CID!");
    WriteLog("CMifareCard::GetCID() Error ucReadCID != 9000");
    return 0;
  }
  if (DataLength() < 4) {
    SetStatusText(kCommunicationError);
    WriteLog("CMifareCard::GetCID(): Error ucReadCID");
    return 0;
  }
  MifareCardId(ucResponse, ucCID);
  return 1;
}

int CMifareCard::CheckPINandState() {
  if (!pReader || pReader->hScContext == 0) {
    WriteLog("CMifareCard::CheckPINandState() == NULL!");
    return 0;
  }
  if (!Connected()) {
    WriteLog("CMifareCard::CheckPINandState() hnd_Card == NULL!");
    return 0;
  }
  ePinCheck = PinCheck::kNotReached;
  iTriesLeft = -1;  // the card keeps no counter
  if (!GetCID()) return 0;
  const int loaded = LoadKey(ucPIN, iPINlen);
  if (loaded < 0) {
    SetStatusText("CMifareCard::CheckPINandState() Communication error!");
    WriteLog("Error ucCheckPINRetries");
    return 0;
  }
  if (loaded == 0) {
    // The key left in the slot (another card's, another user's) must not decide.
    WriteLogF("CMifareCard::CheckPINandState(): LoadPIN2Reader: error code: %02X %02X.", Sw1(), Sw2());
    SetStatusText("Could not verify the PIN!");
    char text[kTextSize];
    std::snprintf(text, sizeof text, "CMifareCard::CheckPINandState(): LoadPIN2Reader: error code: %02X %02X.",
                  Sw1(), Sw2());
    SetDetailText(text);
    return 0;
  }
  const int read = CheckArea(EmptyArea::kOnes, "CMifareCard::CheckPINandState(): Empty card - Enrollment");
  if (read == 1) ePinCheck = PinCheck::kAccepted;
  return read;
}

bool CMifareCard::ReadCredentialFile(BYTE* buffer, int* length) {
  if (length) *length = 0;
  if (!buffer || !length || !CheckConnection("CMifareCard::ReadCredentialFile() ")) return false;
  BYTE high = 0, low = 0;
  if (!FirstBlock(&high, &low, "CMifareCard::ReadCredentialFile: Can not get type path!")) return false;
  BYTE command[10];
  AuthenticateCommand(high, low, command);
  if (!Send(command, sizeof command, true)) {
    SetStatusText(kCommunicationError);
    return false;
  }
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
    SetStatusText("Could not verify the PIN!");
    WriteLog("CMifareCard::ReadCredentialFile: Verify PIN failed!");
    ePinCheck = PinCheck::kWrongPin;  // the sector refused the PIN key
    return false;
  }
  BYTE area[kCredentialAreaMifare] = {};
  bool ok = true;
  for (int i = 0; i < kDataBlocks && ok; ++i) {
    ReadCommand(high, static_cast<BYTE>(low + i), command);
    if (!Send(command, 5, true)) {
      SetStatusText(kCommunicationError);
      WriteLog("CMifareCard::ReadCredentialFile: ReadBinaryCredentialFile failed!");
      ok = false;
    } else if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
      SetStatusText("Could not read the credential file!");
      WriteLogF("CMifareCard::ReadCredentialFile: ReadBinaryCredentialFile failed with 0x%02x 0x%02x",
                Sw1(), Sw2());
      ok = false;
    } else if (DataLength() < static_cast<int>(kBlockSize)) {
      SetStatusText(kCommunicationError);
      WriteLog("CMifareCard::ReadCredentialFile: ReadBinaryCredentialFile failed!");
      ok = false;
    } else {
      std::memcpy(area + i * kBlockSize, ucResponse, kBlockSize);
    }
    WipeResponseData();
  }
  if (ok) {
    std::memcpy(buffer, area, sizeof area);
    *length = static_cast<int>(sizeof area);
  }
  SecureWipe(area, sizeof area);
  return ok;
}

bool CMifareCard::WriteBlock(BYTE high, BYTE block, const BYTE* data) {
  BYTE command[5 + kBlockSize];
  UpdateCommand(high, block, data, command);
  const bool sent = SendSecret(command, sizeof command);
  if (!sent) return false;
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
    SetStatusText("Could not update the credential file!");
    return false;
  }
  return true;
}

bool CMifareCard::WriteBlocks(BYTE high, BYTE low, const BYTE* area) {
  // Three block writes under the authentication that the read left; the card may leave
  // the field after any of them. The head block (tags and lengths) is zeroed first and
  // written last, so that an interrupted sequence leaves an empty record (offered for
  // enrollment) and never a new head over an old tail, which would decode to a wrong
  // password. A failure at any block stops at once and is reported.
  static constexpr BYTE kZeroBlock[kBlockSize] = {};
  const bool headZero = std::memcmp(area, kZeroBlock, kBlockSize) == 0;
  if (!WriteBlock(high, low, kZeroBlock)) return false;
  for (int i = 1; i < kDataBlocks; ++i) {
    if (!WriteBlock(high, static_cast<BYTE>(low + i), area + i * kBlockSize)) return false;
  }
  return headZero || WriteBlock(high, low, area);
}

bool CMifareCard::EmptyDataBlocks(BYTE high, BYTE low) {
  BYTE ones[kBlockSize];
  std::memset(ones, 0xFF, sizeof ones);
  for (int i = 0; i < kDataBlocks; ++i) {
    if (!WriteBlock(high, static_cast<BYTE>(low + i), ones)) return false;
  }
  return true;
}

bool CMifareCard::WriteCredentialFile() {
  if (!CheckConnection("CMifareCard::WriteCredentialFile() ")) return false;
  BYTE area[kCredentialAreaMifare];
  const RecordResult r = EncodeCredentials(area, sizeof area);
  if (r == RecordResult::kStringTooLong || r == RecordResult::kNoKey) return false;
  BYTE high = 0, low = 0;
  if (!FirstBlock(&high, &low, "Can not get type path!")) return false;
  if (r == RecordResult::kTooLarge) {
    WriteLog("Credential information too large!");
    return false;
  }
  const bool ok = WriteBlocks(high, low, area);
  SecureWipe(area, sizeof area);
  return ok;
}

bool CMifareCard::EraseCredentialFile() {
  if (!CheckConnection("CMifareCard::EraseCredentialFile() ")) return false;
  BYTE high = 0, low = 0;
  if (!FirstBlock(&high, &low, "Can not get type path!")) return false;
  const BYTE zeros[kCredentialAreaMifare] = {};
  return WriteBlocks(high, low, zeros);
}

bool CMifareCard::ChangePIN() {
  if (!CheckConnection()) return false;
  if (iNewPINlen > kMifarePinMax) {
    WriteLog("Mifare PIN exceeds max value of 6!");
    return false;
  }
  if (iNewPINlen < 1) {  // key A would become all zeros, a PIN no one can type
    SetStatusText("Could not change the PIN on the card!");
    return false;
  }
  BYTE high = 0, low = 0;
  if (!FirstBlock(&high, &low, "Can not get type path!")) return false;
  const int loaded = LoadKey(ucPIN, iPINlen);
  if (loaded < 0) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucCheckPINRetries");
    return false;
  }
  if (loaded == 0) {
    char text[kTextSize];
    std::snprintf(text, sizeof text, "Error code: %02X %02X.", Sw1(), Sw2());
    SetDetailText(text);
    WriteLog(text);
    SetStatusText("Could not change the PIN on the card!");
    return false;
  }
  BYTE command[5 + kBlockSize];
  AuthenticateCommand(high, low, command);
  if (!Send(command, 10, true)) {
    SetStatusText(kCommunicationError);
    return false;
  }
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
    SetStatusText("Wrong PIN!");
    return false;
  }
  const BYTE trailer = static_cast<BYTE>(low + kDataBlocks);
  ReadCommand(high, trailer, command);
  if (!Send(command, 5, true)) {
    SetStatusText(kCommunicationError);
    WriteLog("ucReadBinaryCredentialFile failed!");
    return false;
  }
  if (Classify(Sw1(), Sw2()) != Sw::kAccepted) {
    SetStatusText("Could not read the sector trailer!");
    WriteLogF("ucReadBinaryCredentialFile (ST) failed with 0x%02x 0x%02x", Sw1(), Sw2());
    return false;
  }
  if (DataLength() < static_cast<int>(kBlockSize)) {
    SetStatusText(kCommunicationError);
    WipeResponseData();
    return false;
  }
  // The trailer as read (access bits, general-purpose byte, key B), with key A the new
  // PIN key: the new PIN, then zeros.
  UpdateCommand(high, trailer, ucResponse, command);
  WipeResponseData();
  MakeMifarePinKey(ucNewPIN, iNewPINlen, command + 5);
  if (!SendSecret(command, sizeof command)) return false;
  return PinChangeResult(Classify(Sw1(), Sw2()) == Sw::kAccepted);
}

}  // namespace vornik
