/*
 * Reads, writes and erases the credential record on a DESFire EV1 card and changes the PIN that
 * guards it. The file operations and the PIN change first select the logon application, derive an
 * AES key from the PIN and run the mutual authentication. Authenticate leaves its results in the
 * shared ucKey, ucSessionKey and ucIV, and ChangeAuthenticatedKey encrypts with that session key,
 * so it must follow a successful authentication. Answers are judged from the status words and
 * ucResponse right after each send.
 */
#include "card/desfire_card.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "crypto/crc32.h"
#include "base/wipe.h"
#include "os/random.h"
#include "platform/log.h"
#include "platform/reader.h"

namespace vornik {
namespace {

constexpr BYTE kGetUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};  // the reader's GET DATA

// Native command codes (DESFire EV1) and the wrapping class.
constexpr BYTE kWrapClass = 0x90;
constexpr BYTE kSelectApplicationCode = 0x5A;
constexpr BYTE kAuthenticateAesCode = 0xAA;
constexpr BYTE kAdditionalFrameCode = 0xAF;
constexpr BYTE kReadDataCode = 0xBD;
constexpr BYTE kWriteDataCode = 0x3D;
constexpr BYTE kChangeKeyCode = 0xC4;
constexpr BYTE kCreateApplicationCode = 0xCA;
constexpr BYTE kCreateStdDataFileCode = 0xCD;
constexpr BYTE kPlainCommunication = 0x00;

// Parameters of the file commands: file 00, offset and length 3 bytes each, LSB first.
constexpr BYTE kReadDataParams[] = {0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00};   // 48 from 0
constexpr BYTE kWriteFirstParams[] = {0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00};  // 32 at 0
constexpr BYTE kWriteSecondParams[] = {0x00, 0x20, 0x00, 0x00, 0x10, 0x00, 0x00}; // 16 at 32
// The two parts together cover the 48-byte file, and their sizes must agree with the length bytes
// 0x20 and 0x10 in the write parameters above.
constexpr size_t kFirstPart = 32;
constexpr size_t kSecondPart = 16;
constexpr BYTE kKeyVersion = 0x00;
constexpr DWORD kAidLength = 3;

// Wraps a native command: 90 code 00 00 Lc params 00. Returns the APDU's length.
DWORD Wrap(BYTE code, const BYTE* params, size_t length, BYTE* out) {
  out[0] = kWrapClass;
  out[1] = code;
  out[2] = 0x00;
  out[3] = 0x00;
  // Lc is one byte, so at most 255 parameter bytes fit, and out needs room for six more. Selecting
  // an application gives 90 5A 00 00 03, the three identifier bytes and 00: 9 bytes.
  out[4] = static_cast<BYTE>(length);
  if (length) std::memcpy(out + 5, params, length);
  out[5 + length] = 0x00;
  return static_cast<DWORD>(6 + length);
}

enum class Outcome {
  kReaderOk,    // 90 xx: the reader's own command
  kOk,          // 91 00
  kMoreFrames,  // 91 AF: the card waits for the next frame
  kRefused,     // any other native status (7E, 9D, AE, BE, A0, F0, 1E, 40 ...) or word
};

// A native command answered with 90 00 gives kReaderOk, not kOk, so the callers that compare with
// kOk treat it as a failure.
Outcome Classify(BYTE sw1, BYTE sw2) {
  switch (sw1) {
    case 0x90:
      return Outcome::kReaderOk;
    case 0x91:
      switch (sw2) {
        case 0x00:
          return Outcome::kOk;
        case 0xAF:
          return Outcome::kMoreFrames;
        default:
          return Outcome::kRefused;
      }
    default:
      return Outcome::kRefused;
  }
}


// Moves the first of 16 bytes to the end: 01 02 ... 10 becomes 02 ... 10 01. The buffers must not
// overlap, because in[0] is read after out has been filled.
void RotateLeft(const BYTE* in, BYTE* out) {
  std::memcpy(out, in + 1, 15);
  out[15] = in[0];
}

}  // namespace

// The PIN text 1234 gives 31 32 33 34 00 00 00 00, twice. A null or empty PIN gives sixteen zero
// bytes.
void MakeDesfirePinKey(const BYTE* pin, int length, BYTE key[16]) {
  std::memset(key, 0, 16);
  // A longer PIN is cut without notice, so a caller that must refuse one, as ChangePIN does,
  // checks the length itself.
  if (length > kDesfirePinMax) length = kDesfirePinMax;
  if (pin && length > 0) std::memcpy(key, pin, static_cast<size_t>(length));
  std::memcpy(key + 8, key, 8);
}

CDESfireCard::CDESfireCard(CReader* reader) : CSmartCard(reader), aes{}, ucKey{}, ucSessionKey{}, ucIV{} {}

CDESfireCard::~CDESfireCard() { WipeKeys(); }

// AesInit puts key material into the context, so the context is wiped along with the plain key
// buffers.
void CDESfireCard::WipeKeys() {
  AesWipe(&aes);
  SecureWipe(ucKey, sizeof ucKey);
  SecureWipe(ucSessionKey, sizeof ucSessionKey);
  SecureWipe(ucIV, sizeof ucIV);
}

void CDESfireCard::WipeSecrets() {
  CSmartCard::WipeSecrets();
  WipeKeys();
}

// Does nothing without an open transaction, so a failure path can call it without knowing whether
// one was begun.
void CDESfireCard::EndOpenTransaction() {
  if (TransactionOpen()) EndTransaction(false);
}

int CDESfireCard::GetCID() {
  if (!CheckConnection()) return 0;
  if (!Send(kGetUid, sizeof kGetUid)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucReadCID");
    return 0;
  }
  if (Classify(Sw1(), Sw2()) != Outcome::kReaderOk) {
    SetStatusText("Could not read CID!");
    WriteLog("Error ucReadCID != 9000");
    return 0;
  }
  // At least 7 UID bytes must be there before ucCID is derived from the response; a 4-byte UID
  // therefore ends as a communication error.
  if (DataLength() < 7) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucReadCID");
    return 0;
  }
  DesfireCardId(ucResponse, ucCID);
  return 1;
}

// Has to come before Authenticate: key numbers belong to the selected application, and a new
// selection makes the card drop an earlier authentication.
bool CDESfireCard::SelectApplication() {
  BYTE aid[10] = {};
  DWORD aidLength = 0;
  if (!TypePath(kCardTypeDesfire, aid, &aidLength)) {
    SetPathMissingTexts();
    WriteLog("Can not get type path!");
    return false;
  }
  // The buffer has room for longer paths, but a DESFire application identifier is exactly 3 bytes.
  if (aidLength != kAidLength) {
    WriteLog("DESfire: wrong type path format!");
    return false;
  }
  BYTE command[16];
  const DWORD length = Wrap(kSelectApplicationCode, aid, kAidLength, command);
  if (!Send(command, length)) {
    SetStatusText(kCommunicationError);
    EndOpenTransaction();
    return false;
  }
  if (Classify(Sw1(), Sw2()) != Outcome::kOk) {
    SetStatusText("Could not select the application!");
    EndOpenTransaction();
    return false;
  }
  return true;
}

// Both sides prove they know the key: the card sends an encrypted random RndB, the host returns it
// rotated together with its own RndA, and the card answers with RndA rotated. ucIV links these
// messages into one CBC chain, so the order of the copies and AES calls matters.
bool CDESfireCard::Authenticate(BYTE keyNumber, const BYTE* key) {
  BYTE command[48];
  DWORD length = Wrap(kAuthenticateAesCode, &keyNumber, 1, command);
  if (!Send(command, length, true)) {
    SetStatusText(kCommunicationError);
    WriteLog("CDESfireCard::Authenticate: 1 Communication Error!");
    return false;
  }
  // Even 91 00 is a failure here, because the card still has to receive the host's token.
  if (Classify(Sw1(), Sw2()) != Outcome::kMoreFrames) {
    SetStatusText("Could not start authentication!");
    WriteLog("CDESfireCard::Authenticate: Authenticate with AES 128 start failed");
    return false;
  }
  if (DataLength() != 16) {
    SetStatusText(kCommunicationError);
    WriteLog("CDESfireCard::Authenticate: 1 Communication Error!");
    return false;
  }
  BYTE rndA[16], rndB[16], token[32], expected[16];
  bool ok = os::RandomBytes(rndA, sizeof rndA);
  if (ok) {
    // E(RndB) from the card; the chaining value starts at zero under the PIN key.
    std::memset(ucIV, 0, sizeof ucIV);
    std::memcpy(ucKey, key, sizeof ucKey);
    std::memcpy(rndB, ucResponse, 16);
    AesInit(&aes, kAesModeCbc, 16, ucKey, ucIV);
    AesDecryptBlock(&aes, rndB);
    // The ciphertext just received is the chaining value for the token. Decryption worked on the
    // copy in rndB, so ucResponse still holds the ciphertext until it is wiped below.
    std::memcpy(ucIV, ucResponse, 16);
    AesWipe(&aes);
    // E(RndA || RndB rotated left by one byte), chained on.
    std::memcpy(token, rndA, 16);
    RotateLeft(rndB, token + 16);
    AesInit(&aes, kAesModeCbc, 16, ucKey, ucIV);
    AesEncryptBlocks(&aes, token, 2);
    // The token's last ciphertext block chains on to the card's answer; without it the answer
    // would decrypt to the wrong bytes.
    std::memcpy(ucIV, token + 16, 16);
    AesWipe(&aes);
    // The wrapped token takes 6 + 32 = 38 of the 48 bytes in command.
    length = Wrap(kAdditionalFrameCode, token, sizeof token, command);
    WipeResponseData();
    if (!Send(command, length, true)) {
      SetStatusText(kCommunicationError);
      WriteLog("CDESfireCard::Authenticate: 2 Communication Error!");
      ok = false;
    } else {
      // The length is checked with the status so that the comparison below works on a full block
      // from the card.
      ok = Classify(Sw1(), Sw2()) == Outcome::kOk && DataLength() == 16;
      if (ok) {
        // E(RndA rotated left by one byte) proves the card knows the key.
        BYTE answer[16];
        std::memcpy(answer, ucResponse, 16);
        AesInit(&aes, kAesModeCbc, 16, ucKey, ucIV);
        AesDecryptBlock(&aes, answer);
        AesWipe(&aes);
        RotateLeft(rndA, expected);
        ok = std::memcmp(answer, expected, 16) == 0;
        std::memcpy(ucIV, ucResponse, 16);
        SecureWipe(answer, sizeof answer);
      }
      if (!ok) {
        // CheckPINandState compares the status text with this exact wording to recognise a wrong
        // PIN, so both places must change together. A bad status, a wrong length and a failed
        // comparison all end here.
        SetStatusText("Could not verify the PIN!");
        WriteLog("CDESfireCard::Authenticate: Authenticate with AES 128 finally failed");
      }
    }
    if (ok) {
      // The session key mixes both random numbers: bytes 0-3 of RndA, 0-3 of RndB, 12-15 of RndA,
      // then 12-15 of RndB. It must be built before the random numbers are wiped below.
      std::memcpy(ucSessionKey, rndA, 4);
      std::memcpy(ucSessionKey + 4, rndB, 4);
      std::memcpy(ucSessionKey + 8, rndA + 12, 4);
      std::memcpy(ucSessionKey + 12, rndB + 12, 4);
      std::memcpy(ucKey, ucSessionKey, 16);
    }
  } else {
    SetStatusText(kCommunicationError);
    WriteLog("CDESfireCard::Authenticate: no random source!");
  }
  // Success and failure both pass through this cleanup once the card's first answer has been
  // accepted.
  WipeResponseData();
  SecureWipe(rndA, sizeof rndA);
  SecureWipe(rndB, sizeof rndB);
  SecureWipe(token, sizeof token);
  SecureWipe(expected, sizeof expected);
  SecureWipe(command, sizeof command);
  if (!ok) {
    SecureWipe(ucKey, sizeof ucKey);
    SecureWipe(ucSessionKey, sizeof ucSessionKey);
  }
  return ok;
}

bool CDESfireCard::OpenFile(const char* authFailure) {
  if (!SelectApplication()) {
    // Replaces the status text SelectApplication may have set, so a missing path, a malformed one
    // and a refused selection read the same to the user.
    SetStatusText("Application missing!");
    SetDetailText("Please check your setup!");
    WriteLog("DESfire: Can not select type path!");
    return false;
  }
  BYTE key[16];
  MakeDesfirePinKey(ucPIN, iPINlen, key);
  const bool ok = Authenticate(kDesfirePinKeyNumber, key);
  SecureWipe(key, sizeof key);
  if (!ok && authFailure) SetStatusText(authFailure);
  return ok;
}

int CDESfireCard::CheckPINandState() {
  // Set before anything can fail, so that an early return, such as for a missing application, is
  // not taken for a wrong PIN.
  ePinCheck = PinCheck::kNotReached;
  iTriesLeft = -1;  // the card keeps no counter the system reads
  if (!CheckConnection() || !GetCID() || !SelectApplication()) return 0;
  BYTE key[16];
  MakeDesfirePinKey(ucPIN, kPinMax, key);  // the 8 bytes of ucPIN as they stand
  const bool authenticated = Authenticate(kDesfirePinKeyNumber, key);
  SecureWipe(key, sizeof key);
  if (!authenticated) {
    // Refused at the final frame: the key, so the PIN, is wrong.
    if (std::wcscmp(wsStatusText, L"Could not verify the PIN!") == 0) ePinCheck = PinCheck::kWrongPin;
    return 0;
  }
  ePinCheck = PinCheck::kAccepted;
  return CheckArea(EmptyArea::kZeros, "Empty card - Enrollment");
}

bool CDESfireCard::ReadCredentialFile(BYTE* buffer, int* length) {
  // Cleared before the other checks, so a failed read leaves the length at 0. The caller's buffer
  // must hold 48 bytes.
  if (length) *length = 0;
  if (!buffer || !length || !CheckConnection() || !OpenFile(nullptr)) return false;
  BYTE command[16];
  const DWORD n = Wrap(kReadDataCode, kReadDataParams, sizeof kReadDataParams, command);
  if (!Send(command, n, true)) {
    SetStatusText(kCommunicationError);
    WriteLog("ucReadBinaryCredentialFile failed!");
    return false;
  }
  if (Classify(Sw1(), Sw2()) != Outcome::kOk) {
    SetStatusText("Could not read the credential file!");
    WriteLogF("ucReadBinaryCredentialFile failed with 0x%02x 0x%02x", Sw1(), Sw2());
    return false;
  }
  // A longer answer is accepted and only its first 48 bytes are used: after AES authentication an
  // EV1 card appends an 8-byte CMAC to the data.
  if (DataLength() < static_cast<int>(kCredentialAreaDesfire)) {
    SetStatusText(kCommunicationError);
    WriteLog("ucReadBinaryCredentialFile failed!");
    WipeResponseData();
    return false;
  }
  std::memcpy(buffer, ucResponse, kCredentialAreaDesfire);
  *length = static_cast<int>(kCredentialAreaDesfire);
  WipeResponseData();
  return true;
}

bool CDESfireCard::WritePart(const BYTE* params, size_t paramsLength, const BYTE* data,
                             size_t length) {
  // Sized for the larger part: 7 + 32 = 39 bytes, or 45 once wrapped. The second part needs 7 + 16
  // = 23.
  BYTE frame[sizeof kWriteFirstParams + kFirstPart];
  BYTE command[6 + sizeof frame];
  std::memcpy(frame, params, paramsLength);
  std::memcpy(frame + paramsLength, data, length);
  const DWORD n = Wrap(kWriteDataCode, frame, paramsLength + length, command);
  // The frame holds record bytes in the clear and is no longer needed once wrapped, so it is wiped
  // before the send can fail.
  SecureWipe(frame, sizeof frame);
  if (!SendSecret(command, n)) return false;
  if (Classify(Sw1(), Sw2()) != Outcome::kOk) {
    SetStatusText("Could not update the credential file!");
    return false;
  }
  return true;
}

bool CDESfireCard::WriteParts(const BYTE* area) {
  // The whole file, so that no byte of an older, longer record stays behind, in an order
  // that survives the card leaving the field after any frame: bytes 0-31 (the head with
  // the tags and lengths) zeroed first, then bytes 32-47, then the head last. An
  // interrupted sequence leaves an empty record, never a new head over an old tail. A
  // failure of any frame is reported.
  static constexpr BYTE kZeroPart[kFirstPart] = {};
  // When the first 32 bytes are zero, the first frame has already written the final head and the
  // third is skipped. An erase therefore takes two frames.
  const bool headZero = std::memcmp(area, kZeroPart, kFirstPart) == 0;
  // The && chain stops at the first failed frame, so the new head is never sent unless the tail
  // was accepted.
  return WritePart(kWriteFirstParams, sizeof kWriteFirstParams, kZeroPart, kFirstPart) &&
         WritePart(kWriteSecondParams, sizeof kWriteSecondParams, area + kFirstPart, kSecondPart) &&
         (headZero || WritePart(kWriteFirstParams, sizeof kWriteFirstParams, area, kFirstPart));
}

bool CDESfireCard::WriteCredentialFile() {
  if (!CheckConnection()) return false;
  // Checked before any command: nothing is sent for a record the file cannot hold.
  BYTE area[kCredentialAreaDesfire];
  const RecordResult r = EncodeCredentials(area, sizeof area);
  if (r != RecordResult::kOk) {
    if (r == RecordResult::kTooLarge) WriteLog("Credential information too large!");
    return false;
  }
  // A failed OpenFile skips the write but still reaches the wipe of the encoded record below.
  const bool ok = OpenFile("Wrong PIN!") && WriteParts(area);
  SecureWipe(area, sizeof area);
  return ok;
}

bool CDESfireCard::EraseCredentialFile() {
  if (!CheckConnection() || !OpenFile("Wrong PIN!")) return false;
  const BYTE zeros[kCredentialAreaDesfire] = {};
  return WriteParts(zeros);
}

bool CDESfireCard::ChangePIN() {
  if (!CheckConnection()) return false;
  // MakeDesfirePinKey would cut a longer PIN to 8 bytes, and the card would then hold a key for a
  // different PIN than the one entered.
  if (iNewPINlen > kDesfirePinMax) {
    WriteLog("DESfire PIN exceeds max value of 8!");
    return false;
  }
  if (iNewPINlen < 1) {  // key 1 would become all zeros: a PIN no one can type
    SetStatusText("Could not change the PIN on the card!");
    return false;
  }
  if (!SelectApplication()) {
    WriteLog("Could not select the Logon Application!");
    return false;
  }
  BYTE key[16];
  MakeDesfirePinKey(ucPIN, iPINlen, key);
  const bool authenticated = Authenticate(kDesfirePinKeyNumber, key);
  if (!authenticated) {
    SecureWipe(key, sizeof key);
    WriteLog("Could not authenticate the Logon Application!");
    return false;
  }
  // The same buffer now takes the new key. The old one is not needed any more, since the change is
  // encrypted under the session key.
  MakeDesfirePinKey(ucNewPIN, iNewPINlen, key);
  const int status = ChangeAuthenticatedKey(kDesfirePinKeyNumber, key);
  SecureWipe(key, sizeof key);
  if (status == 0x00) {
    iRetries = 3;
    return true;
  }
  // A refusal, whether a native status such as 0xAE or a foreign status word (0x100 and up), gives
  // the first text; -1, for no answer, gives the second.
  SetStatusText(status >= 0 ? "Could not change the PIN on the card!" : kCommunicationError);
  EndOpenTransaction();
  return false;
}

int CDESfireCard::NativeStatus(BYTE code, const BYTE* params, size_t length, bool mask) {
  BYTE command[6 + 40];
  // The longest parameters passed in this file are the 33 bytes of a key change. Anything over 40
  // gives -1 with nothing sent.
  if (length > sizeof command - 6) return -1;
  const DWORD n = Wrap(code, params, length, command);
  const bool sent = Send(command, n, mask);
  SecureWipe(command, sizeof command);
  if (!sent) return -1;
  // The 0x100 bit keeps foreign status words apart from native ones: 91 DE gives 0xDE, 90 00 gives
  // 0x100 and 6A 82 gives 0x182, so only 91 00 gives 0.
  return Sw1() == 0x91 ? static_cast<int>(Sw2()) : 0x100 | Sw2();
}

int CDESfireCard::SelectCardLevel() {
  static constexpr BYTE kCardLevel[kAidLength] = {0x00, 0x00, 0x00};
  return NativeStatus(kSelectApplicationCode, kCardLevel, sizeof kCardLevel, false);
}

int CDESfireCard::CreateApplication(const BYTE aid[3], BYTE keySettings, BYTE keyCount) {
  const BYTE params[] = {aid[0], aid[1], aid[2], keySettings, keyCount};
  return NativeStatus(kCreateApplicationCode, params, sizeof params, false);
}

int CDESfireCard::CreateStdDataFile(BYTE fileNumber, const BYTE access[2], DWORD size) {
  // The size goes out as three bytes, least significant first: 48 becomes 30 00 00. Bits above the
  // 24th are dropped.
  const BYTE params[] = {fileNumber, kPlainCommunication, access[0], access[1],
                         static_cast<BYTE>(size), static_cast<BYTE>(size >> 8),
                         static_cast<BYTE>(size >> 16)};
  return NativeStatus(kCreateStdDataFileCode, params, sizeof params, false);
}

// keyNumber must be the key that Authenticate last succeeded with. Both key buffers are wiped
// whatever the status, so another change needs a new authentication, even after a refusal.
int CDESfireCard::ChangeAuthenticatedKey(BYTE keyNumber, const BYTE newKey[16]) {
  // Cryptogram of a change of the authenticated key: new key, version, CRC-32 of
  // C4 number key version (least significant byte first), zeros; AES-CBC under the
  // session key from a zero chaining value.
  std::memset(ucIV, 0, sizeof ucIV);
  BYTE plain[1 + 32];
  // The key number travels unencrypted ahead of the cryptogram; only the 32 bytes from plain + 1
  // are encrypted.
  plain[0] = keyNumber;
  BYTE* cryptogram = plain + 1;
  // Clearing first provides the padding: the key fills bytes 0-15, the version 16 and the CRC
  // 17-20, which leaves 21-31 zero to complete two AES blocks.
  std::memset(cryptogram, 0, 32);
  std::memcpy(cryptogram, newKey, 16);
  cryptogram[16] = kKeyVersion;
  // The CRC also covers the command code and key number, which are not in the cryptogram, so the
  // encrypted part is tied to this command and key.
  BYTE crcInput[2 + 16 + 1] = {kChangeKeyCode, keyNumber};
  std::memcpy(crcInput + 2, newKey, 16);
  crcInput[18] = kKeyVersion;
  const uint32_t crc = Crc32Desfire(crcInput, sizeof crcInput);
  // A CRC of 0x11223344 is stored as 44 33 22 11 in bytes 17 to 20.
  for (int i = 0; i < 4; ++i) cryptogram[17 + i] = static_cast<BYTE>(crc >> (8 * i));
  AesInit(&aes, kAesModeCbc, 16, ucSessionKey, ucIV);
  AesEncryptBlocks(&aes, cryptogram, 2);
  AesWipe(&aes);
  const int status = NativeStatus(kChangeKeyCode, plain, sizeof plain, true);
  SecureWipe(crcInput, sizeof crcInput);
  SecureWipe(plain, sizeof plain);
  // The card drops the authentication after a change of the key that made it.
  SecureWipe(ucKey, sizeof ucKey);
  SecureWipe(ucSessionKey, sizeof ucSessionKey);
  return status;
}

}  // namespace vornik
