#include "cardlib/cards/jcop.h"

#include <cstring>
#include <optional>
#include <utility>

#include "cardlib/cards/card_io.h"
#include "cardlib/reader/thread_link.h"
#include "crypto/des.h"
#include "os/protect.h"
#include "os/random.h"

namespace brisco {

using detail::Debug;
using namespace gp;

BYTE g_ucMacChaining[8] = {};

namespace {

constexpr int kPinField = 8;
constexpr int kScp02AnswerSize = 28;
constexpr BYTE kScp02 = 0x02;
constexpr int kCplcSerialFirst = 10;      // serial number: answer bytes 10-25
constexpr int kCplcSerialBytes = 16;

// SCP02 session-key derivation constants (GlobalPlatform 2.1.1 E.4.1).
constexpr BYTE kDeriveCMac[2] = {0x01, 0x01};
constexpr BYTE kDeriveEnc[2] = {0x01, 0x82};
constexpr BYTE kDeriveDek[2] = {0x01, 0x81};

constexpr BYTE kPadding[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};

// A key schedule that wipes itself.
struct Schedule {
  int s[kDesScheduleInts] = {};
  ~Schedule() { SecureWipe(s, sizeof(s)); }
};

// Two-key triple-DES CBC with IV zero; out may be in.
void TripleDesCbc(const BYTE* key, const BYTE* in, int length, BYTE* out) {
  Schedule ks;
  KeyInit(key, 16, 0, ks.s);
  BYTE iv[8] = {};
  DES_CBC(in, length, iv, out, ks.s);
}

// The full triple-DES MAC of SCP02's cryptograms: the last block of the CBC encryption.
void FullMac(const BYTE* key, const BYTE* data, int length, BYTE* mac) {
  BYTE buf[32];
  TripleDesCbc(key, data, length, buf);
  std::memcpy(mac, buf + length - 8, 8);
  SecureWipe(buf, sizeof(buf));
}

void DeriveKey(const BYTE* staticKey, const BYTE* constant, const BYTE* counter, BYTE* out) {
  BYTE block[16] = {};
  block[0] = constant[0];
  block[1] = constant[1];
  block[2] = counter[0];
  block[3] = counter[1];
  TripleDesCbc(staticKey, block, 16, out);
}

bool Equal8(const BYTE* a, const BYTE* b) {
  BYTE diff = 0;
  for (int i = 0; i < 8; ++i) diff = static_cast<BYTE>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// An answer of 61 xx alone: xx bytes wait for GET RESPONSE.
bool MoreData(const CSmartCard& c) {
  return c.iResponseLen == 2 && detail::Judge(c) == detail::Outcome::kMoreData;
}

// A PIN field: the low byte of each character, at most 8, then FF.
void PinField(const std::wstring& pin, BYTE* field) {
  for (int i = 0; i < kPinField; ++i) {
    field[i] = i < static_cast<int>(pin.size()) ? static_cast<BYTE>(pin[static_cast<size_t>(i)] & 0xFF)
                                                : 0xFF;
  }
}

}  // namespace

CJCOP::CJCOP()
    : ucSessionENC{},
      ucSessionCMAC{},
      ucSessionDEK{},
      ucLastMAC{},
      ucStaticENC{},
      ucStaticMAC{},
      ucStaticDEK{} {
  std::memset(g_ucMacChaining, 0, sizeof(g_ucMacChaining));
}

CJCOP::~CJCOP() {
  EndChannel();
  SecureWipe(ucStaticENC, sizeof(ucStaticENC));
  SecureWipe(ucStaticMAC, sizeof(ucStaticMAC));
  SecureWipe(ucStaticDEK, sizeof(ucStaticDEK));
}

void CJCOP::EndChannel() {
  SecureWipe(ucSessionENC, sizeof(ucSessionENC));
  SecureWipe(ucSessionCMAC, sizeof(ucSessionCMAC));
  SecureWipe(ucSessionDEK, sizeof(ucSessionDEK));
  SecureWipe(ucLastMAC, sizeof(ucLastMAC));
  SecureWipe(g_ucMacChaining, sizeof(g_ucMacChaining));
}

bool CJCOP::ConnectCard(std::wstring readerName, int exclusive) {
  EndChannel();
  return CSmartCard::ConnectCard(std::move(readerName), exclusive);
}

bool CJCOP::ConnectCard(int exclusive) {
  EndChannel();
  return CSmartCard::ConnectCard(exclusive);
}

int CJCOP::DisConnectCard() {
  EndChannel();
  return CSmartCard::DisConnectCard();
}

// --- plumbing --------------------------------------------------------------------------

bool CJCOP::Send(const BYTE* command, int length) {
  return Transmit(const_cast<BYTE*>(command), length, ucResponse, &iResponseLen) != 0 &&
         iResponseLen >= 2;
}

DWORD CJCOP::StatusWord() const { return detail::StatusWord(*this); }

bool CJCOP::FetchResponse() {
  const BYTE command[] = {kClaIso, kInsGetResponse, 0x00, 0x00, ucResponse[1]};
  return Send(command, sizeof(command));
}

// --- selection, CPLC, serial number ---------------------------------------------------

bool CJCOP::Accepted() {
  if (detail::Accepted(*this)) return true;
  m_dwLastError = StatusWord();
  return false;
}

bool CJCOP::SelectAid(const BYTE* aid, int length, bool getResponse) {
  BYTE command[5 + kMaxAid] = {kClaIso, kInsSelect, kSelectByName, 0x00, static_cast<BYTE>(length)};
  std::memcpy(command + 5, aid, static_cast<size_t>(length));
  if (!Send(command, 5 + length)) return false;
  if (getResponse && MoreData(*this) && !FetchResponse()) return false;
  return Accepted();
}

bool CJCOP::Select_CardManager() {
  if (m_hCard == 0) return false;
  return SelectAid(kCardManagerAid, sizeof(kCardManagerAid), true);
}

bool CJCOP::SelectQVBA() {
  if (m_hCard == 0) return false;
  return SelectAid(kQvbaAid, sizeof(kQvbaAid), false);
}

bool CJCOP::SelectFile(BYTE* aid, int* length) {
  if (m_hCard == 0 || aid == nullptr || length == nullptr) return false;
  if (*length < 1 || *length > kMaxAid) return false;
  return SelectAid(aid, *length, false) && detail::CopyData(*this, aid, length, kAnswerCapacity);
}

bool CJCOP::GetCPLCData(BYTE* out, int* length) {
  if (m_hCard == 0 || out == nullptr || length == nullptr) return false;
  const BYTE command[] = {kClaIso, kInsGetData, kTagCplc >> 8, kTagCplc & 0xFF, 0x00};
  return Send(command, sizeof(command)) && Accepted() && detail::CopyData(*this, out, length, kAnswerCapacity);
}

bool CJCOP::GetSerialNumber(std::wstring& serial) {
  if (m_hCard == 0) return false;
  BYTE buffer[kAnswerCapacity] = {};
  int length = sizeof(kCardManagerAid);
  std::memcpy(buffer, kCardManagerAid, sizeof(kCardManagerAid));
  if (!SelectFile(buffer, &length)) return false;
  length = 0;
  if (!GetCPLCData(buffer, &length)) return false;
  if (length < kCplcSerialFirst + kCplcSerialBytes) {
    detail::DebugF("CJCOP::GetSerialNumber: CPLC answer of %d bytes is too short\n", length);
    return false;
  }
  serial += detail::LowerHex(buffer + kCplcSerialFirst, kCplcSerialBytes, true);
  return true;
}

// --- the QVBA applet ------------------------------------------------------------------

bool CJCOP::GetUsageCounter(BYTE counter, BYTE* out) {
  if (m_hCard == 0 || out == nullptr) return false;
  std::memset(ucResponse, 0, sizeof(ucResponse));
  const BYTE command[] = {kClaIso, kInsUsageCounter, 0x00, counter, 0x00};
  int length = 0;
  return Send(command, sizeof(command)) && Accepted() && detail::CopyData(*this, out, &length, kAnswerCapacity);
}

bool CJCOP::ImportKey(BYTE reference, std::wstring& key) {
  if (m_hCard == 0) return false;
  const std::optional<os::SecretBytes> value = detail::HexExact(key, 16);
  if (!value) {
    Debug(L"CJCOP::ImportKey: the key must be 32 hexadecimal digits\n");
    return false;
  }
  BYTE command[5 + 16] = {kClaIso, kInsImportKey, 0x04, reference, 0x10};
  std::memcpy(command + 5, value->data(), 16);
  const bool sent = Send(command, sizeof(command));
  SecureWipe(command, sizeof(command));
  return sent && Accepted();
}

bool CJCOP::VerifyPIN(std::wstring& pin, BYTE reference) {
  if (m_hCard == 0) return false;
  BYTE command[5 + kPinField] = {kClaIso, kInsVerify, 0x00, reference, kPinField};
  int length = 5;
  if (!pin.empty()) {
    PinField(pin, command + 5);
    length += kPinField;
  } else {
    command[4] = 0x00;  // no data: the card answers the tries left
  }
  WipeText(pin);
  const bool sent = Send(command, length);
  SecureWipe(command, sizeof(command));
  if (!sent) return false;
  const DWORD status = StatusWord();
  // A PIN command's answer is the status word alone: anything longer is no answer of the
  // applet's, whatever its last two bytes say.
  if (iResponseLen != 2) {
    m_dwLastError = status;
    return false;
  }
  switch (detail::Judge(status)) {
    case detail::Outcome::kAccepted: return true;
    case detail::Outcome::kTriesLeft: pin = detail::TriesLeft(status); break;
    default: break;
  }
  m_dwLastError = status;
  return false;
}

bool CJCOP::ChangePIN(std::wstring& oldPin, BYTE reference, std::wstring& newPin) {
  if (m_hCard == 0) return false;
  BYTE command[5 + 2 + 2 * kPinField] = {kClaIso, kInsChangeReferenceData, 0x00, reference, 0x12};
  command[5] = kPinField;
  PinField(oldPin, command + 6);
  command[6 + kPinField] = kPinField;
  PinField(newPin, command + 7 + kPinField);
  const bool sent = Send(command, sizeof(command));
  SecureWipe(command, sizeof(command));
  if (!sent) return false;
  if (iResponseLen == 2 && detail::Accepted(*this)) return true;  // the status word alone
  m_dwLastError = StatusWord();
  WipeText(oldPin);
  return false;
}

// --- the secure channel ---------------------------------------------------------------

bool CJCOP::InitializeUpdate(BYTE keyVersion, BYTE* challenge) {
  if (m_hCard == 0 || challenge == nullptr) return false;
  BYTE command[5 + 8 + 1] = {kClaGp, kInsInitializeUpdate, keyVersion, 0x00, 0x08};
  std::memcpy(command + 5, challenge, 8);
  command[13] = 0x00;
  if (!Send(command, sizeof(command))) return false;
  if (MoreData(*this) && !FetchResponse()) return false;
  if (!Accepted()) return false;
  if (iResponseLen - 2 != kScp02AnswerSize || ucResponse[11] != kScp02) {
    detail::DebugF("CJCOP::InitializeUpdate: answer of %d bytes is not SCP02's\n", iResponseLen - 2);
    return false;
  }
  std::memcpy(challenge, ucResponse, kScp02AnswerSize);
  return true;
}

bool CJCOP::Authenticate() {
  if (m_hCard == 0) return false;
  EndChannel();
  auto fail = [this](const wchar_t* why) {
    Debug(why);
    EndChannel();
    DisConnectCard();
    return false;
  };
  if (!Select_CardManager()) return fail(L"CJCOP::Authenticate: the card manager was not selected\n");

  BYTE host[8];
  if (!os::RandomBytes(host, sizeof(host))) return fail(L"CJCOP::Authenticate: no random host challenge\n");
  // The card's answer replaces the buffer's contents; the host challenge is kept apart.
  BYTE answer[kScp02AnswerSize] = {};
  std::memcpy(answer, host, sizeof(host));
  if (!InitializeUpdate(kKeyVersionAny, answer)) return fail(L"CJCOP::Authenticate: INITIALIZE UPDATE failed\n");
  const BYTE* counter = answer + 12;
  const BYTE* cardChallenge = answer + 14;
  const BYTE* cardCryptogram = answer + 20;

  DeriveKey(ucStaticENC, kDeriveEnc, counter, ucSessionENC);
  DeriveKey(ucStaticMAC, kDeriveCMac, counter, ucSessionCMAC);
  DeriveKey(ucStaticDEK, kDeriveDek, counter, ucSessionDEK);

  BYTE block[24];
  BYTE mac[8];
  std::memcpy(block, host, 8);
  std::memcpy(block + 8, counter, 2);
  std::memcpy(block + 10, cardChallenge, 6);
  std::memcpy(block + 16, kPadding, 8);
  FullMac(ucSessionENC, block, 24, mac);
  if (!Equal8(mac, cardCryptogram)) {
    m_dwLastError = kErrorCardCryptogram;
    return fail(L"CJCOP::Authenticate: the card cryptogram does not match (wrong keys)\n");
  }

  BYTE command[5 + 8 + kMacSize] = {kClaSecured, kInsExternalAuthenticate, kSecurityLevelCMac, 0x00, 0x10};
  std::memcpy(block, counter, 2);
  std::memcpy(block + 2, cardChallenge, 6);
  std::memcpy(block + 8, host, 8);
  std::memcpy(block + 16, kPadding, 8);
  FullMac(ucSessionENC, block, 24, command + 5);  // the host cryptogram

  // The first C-MAC of the session has ICV zero; it covers the header with the final Lc.
  std::memset(g_ucMacChaining, 0, sizeof(g_ucMacChaining));
  BYTE macInput[16];
  std::memcpy(macInput, command, 13);
  std::memcpy(macInput + 13, kPadding, 3);
  Calc_R_MAC(macInput, sizeof(macInput), ucSessionCMAC, ucLastMAC);
  std::memcpy(command + 13, ucLastMAC, kMacSize);
  std::memcpy(g_ucMacChaining, ucLastMAC, 8);
  SecureWipe(block, sizeof(block));
  SecureWipe(host, sizeof(host));

  if (!Send(command, sizeof(command))) return fail(L"CJCOP::Authenticate: EXTERNAL AUTHENTICATE not sent\n");
  if (!Accepted()) return fail(L"CJCOP::Authenticate: EXTERNAL AUTHENTICATE refused\n");
  return true;
}

void CJCOP::PrepareICV(const BYTE* key) {
  Schedule ks;
  KeyInit(key, 8, 0, ks.s);
  DES_ECB(g_ucMacChaining, 8, g_ucMacChaining, ks.s);
}

bool CJCOP::Calc_R_MAC(const BYTE* data, int length, const BYTE* key, BYTE* out) {
  if (data == nullptr || key == nullptr || out == nullptr || length <= 0 || length % 8 != 0) {
    return false;
  }
  Schedule k1;
  Schedule k2;
  KeyInit(key, 8, 0, k1.s);
  KeyInit(key + 8, 8, 1, k2.s);
  BYTE chain[8];
  std::memcpy(chain, g_ucMacChaining, 8);
  BYTE block[8];
  for (int at = 0; at < length; at += 8) {
    DES_CBC(data + at, 8, chain, block, k1.s);
  }
  DES_ECB(chain, 8, block, k2.s);
  DES_ECB(block, 8, out, k1.s);
  SecureWipe(chain, sizeof(chain));
  SecureWipe(block, sizeof(block));
  return true;
}

bool CJCOP::AddCMAC(BYTE* command, int& length) {
  if (command == nullptr || length < 5 || command[4] != length - 5 ||
      command[4] > kMaxCommandData - kMacSize) {
    Debug(L"CJCOP::AddCMAC: the command leaves no room for its C-MAC\n");
    return false;
  }
  // The MAC covers the command as it is sent: CLA 84 and Lc with the MAC counted.
  command[4] = static_cast<BYTE>(command[4] + kMacSize);
  const int padded = (length / 8 + 1) * 8;
  BYTE input[5 + kMaxCommandData + 8] = {};
  std::memcpy(input, command, static_cast<size_t>(length));
  input[length] = 0x80;
  PrepareICV(ucSessionCMAC);
  Calc_R_MAC(input, padded, ucSessionCMAC, ucLastMAC);
  std::memcpy(command + length, ucLastMAC, kMacSize);
  std::memcpy(g_ucMacChaining, ucLastMAC, 8);
  length += kMacSize;
  return true;
}

bool CJCOP::SendSecured(BYTE ins, BYTE p1, BYTE p2, const BYTE* data, int length) {
  if (length < 0 || length > kMaxCommandData - kMacSize || (length > 0 && data == nullptr)) {
    detail::DebugF("CJCOP: %d bytes of command data leave no room for the C-MAC\n", length);
    return false;
  }
  BYTE command[5 + kMaxCommandData] = {kClaSecured, ins, p1, p2, static_cast<BYTE>(length)};
  if (length > 0) std::memcpy(command + 5, data, static_cast<size_t>(length));
  int total = 5 + length;
  if (!AddCMAC(command, total)) return false;
  const bool sent = Send(command, total);
  SecureWipe(command, sizeof(command));
  return sent;
}

// --- card content ---------------------------------------------------------------------

bool CJCOP::Install(BYTE p1, BYTE p2, BYTE* data, int length) {
  if (m_hCard == 0) return false;
  if (!SendSecured(kInsInstall, p1, p2, data, length)) return false;
  if (!Accepted()) {
    Debug(L"Error during INSTALL for Load ... \nPlease take a new card and restart!");
    return false;
  }
  return true;
}

bool CJCOP::Load(BYTE p1, BYTE p2, BYTE* block, int length) {
  if (m_hCard == 0) return false;
  if (!SendSecured(kInsLoad, p1, p2, block, length)) return false;
  const DWORD status = StatusWord();
  if (!detail::Accepted(*this) && status != kSwLoadAccepted) {
    m_dwLastError = status;
    return false;
  }
  return true;
}

bool CJCOP::InstallSelectable(BYTE p1, BYTE p2, InstallParam& param) {
  if (m_hCard == 0) return false;
  struct Entry {
    uint32_t length;
    const BYTE* value;
    size_t capacity;
  } entries[] = {
      {param.dwLoadFileAIDLen, param.ucLoadFileAID, sizeof(param.ucLoadFileAID)},
      {param.dwModuleAIDLen, param.ucModuleAID, sizeof(param.ucModuleAID)},
      {param.dwApplicationAIDLen, param.ucApplicationAID, sizeof(param.ucApplicationAID)},
      {param.dwPrivilegesLen, param.ucPrivileges, sizeof(param.ucPrivileges)},
      {param.dwInstallParamsLen, param.ucInstallParams, sizeof(param.ucInstallParams)},
      {param.dwInstallTokenLen, param.ucInstallToken, sizeof(param.ucInstallToken)},
  };
  BYTE data[kMaxCommandData] = {};
  int length = 0;
  for (const Entry& e : entries) {
    if (e.length > e.capacity || length + 1 + static_cast<int>(e.length) > kMaxCommandData - kMacSize) {
      Debug(L"CJCOP::InstallSelectable: an entry is longer than its field or the command\n");
      return false;
    }
    data[length++] = static_cast<BYTE>(e.length);
    std::memcpy(data + length, e.value, e.length);
    length += static_cast<int>(e.length);
  }
  if (!SendSecured(kInsInstall, p1, p2, data, length)) return false;
  if (!Accepted()) {
    Debug(L"Error during INSTALL SELECTABLE ... \n");
    return false;
  }
  return true;
}

bool CJCOP::DeleteApplet(BYTE* aid, int length) {
  if (m_hCard == 0) return false;
  if (aid == nullptr || length < 1 || length > kMaxAid) {
    Debug(L"CJCOP::DeleteApplet: an AID is 1 to 16 bytes\n");
    return false;
  }
  BYTE data[2 + kMaxAid] = {kTagAid, static_cast<BYTE>(length)};
  std::memcpy(data + 2, aid, static_cast<size_t>(length));
  if (!SendSecured(kInsDelete, 0x00, kDeleteRelated, data, 2 + length)) return false;
  switch (detail::Judge(*this)) {
    case detail::Outcome::kAccepted: return true;
    case detail::Outcome::kNotFound: m_dwLastError = kErrorNotFound; return false;
    default: m_dwLastError = StatusWord(); return false;
  }
}

}  // namespace brisco
