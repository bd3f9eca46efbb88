#include "card/smart_card.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "base/hex.h"
#include "base/wipe.h"
#include "os/codepage.h"
#include "os/debug_output.h"
#include "os/pcsc_call.h"
#include "platform/log.h"
#include "platform/reader.h"

namespace vornik {

std::atomic<bool> g_bEmptyCard{false};

namespace {


// A piece of the APDU trace shows at most 260 characters of its hex text (65 bytes).
constexpr size_t kTracePieceChars = 260;

// Hex text of an APDU for the trace: "%02X" and two spaces per byte; with mask, the bytes
// from maskFrom up to maskTo are shown as "**".
void TraceHex(const BYTE* bytes, DWORD length, DWORD maskFrom, DWORD maskTo, char* out,
              size_t outSize) {
  size_t pos = 0;
  out[0] = '\0';
  if (length == 0 || length > 5000) return;
  for (DWORD i = 0; i < length && pos + 4 < outSize; ++i) {
    if (i >= maskFrom && i < maskTo) {
      std::memcpy(out + pos, "**  ", 4);
    } else {
      std::memcpy(WriteHexByte(out + pos, bytes[i]), "  ", 2);
    }
    pos += 4;
  }
  out[pos] = '\0';
}

void ToWide(const char* text, wchar_t* out, int outSize) {
  std::wmemset(out, 0, static_cast<size_t>(outSize));
  if (!text || !*text) return;
  const int n = static_cast<int>(strnlen(text, static_cast<size_t>(outSize - 1)));
  MultiByteToWideChar(CP_ACP, 0, text, n, out, outSize - 1);
  out[outSize - 1] = L'\0';
}

}  // namespace

BYTE CardTypeOfName(const wchar_t* name) {
  const CardFamily* family = nullptr;
  return KeyOfCardName(name, &family) != nullptr ? family->type : kCardTypeNone;
}

void MakePinBlock(const BYTE* pin, int length, BYTE block[kPinMax]) {
  std::memset(block, 0xFF, kPinMax);
  if (length < 0) length = 0;
  if (length > kPinMax) length = kPinMax;
  if (pin && length > 0) std::memcpy(block, pin, static_cast<size_t>(length));
}

CSmartCard::CSmartCard(CReader* reader)
    : pReader(reader),
      hnd_Card(0),
      iATRlen(0),
      ucATR{},
      ucCID{},
      iCIDlen(static_cast<int>(kCardIdSize)),
      ucPIN{},
      ucNewPIN{},
      iRetries(0),
      iPINlen(0),
      iNewPINlen(0),
      wsStatusText{},
      wsDetailText{},
      sUserName{},
      sDomain{},
      sPassword{},
      wsTrace{},
      dwPreferredProtocols(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
      dwActiveProtocol(0),
      ucResponse{},
      iResponseLen(0) {}

CSmartCard::~CSmartCard() {
  transaction_.release();  // ended by the disconnection
  if (Connected()) PCSC_CALL_QUIET(SCardDisconnect, hnd_Card, SCARD_LEAVE_CARD);
  WipeSecrets();
  SecureWipe(sUserName, sizeof sUserName);
  SecureWipe(sDomain, sizeof sDomain);
}

bool CSmartCard::ChangePIN() { return false; }
int CSmartCard::CheckPINandState() { return 0; }
int CSmartCard::GetCID() { return 0; }
bool CSmartCard::ReadCredentialFile(BYTE* /*buffer*/, int* length) {
  if (length) *length = 0;
  return false;
}
bool CSmartCard::WriteCredentialFile() { return false; }
bool CSmartCard::EraseCredentialFile() { return false; }

void CSmartCard::WipeSecrets() {
  SecureWipe(ucPIN, sizeof ucPIN);
  SecureWipe(ucNewPIN, sizeof ucNewPIN);
  SecureWipe(sPassword, sizeof sPassword);
  SecureWipe(ucResponse, sizeof ucResponse);
  iPINlen = 0;
  iNewPINlen = 0;
  iResponseLen = 0;
}

void CSmartCard::SetPIN(const BYTE* pin, int length) {
  SecureWipe(ucPIN, sizeof ucPIN);
  if (length < 0 || !pin) length = 0;
  if (length > kPinMax) length = kPinMax;
  if (length > 0) std::memcpy(ucPIN, pin, static_cast<size_t>(length));
  iPINlen = length;
}

void CSmartCard::SetNewPIN(const BYTE* pin, int length) {
  SecureWipe(ucNewPIN, sizeof ucNewPIN);
  if (length < 0 || !pin) length = 0;
  if (length > kPinMax) length = kPinMax;
  if (length > 0) std::memcpy(ucNewPIN, pin, static_cast<size_t>(length));
  iNewPINlen = length;
}

void CSmartCard::SetStatusText(const char* text) { ToWide(text, wsStatusText, kTextSize); }
void CSmartCard::SetDetailText(const char* text) { ToWide(text, wsDetailText, kTextSize); }

void CSmartCard::SetPathMissingTexts() {
  SetStatusText("Configuration path missing!");
  SetDetailText("Please check your setup!");
}

void CSmartCard::TraceText(const char* text) {
  ToWide(text, wsTrace, kTraceSize);
  WriteLogW(wsTrace);
}

// --- connection ---------------------------------------------------------------------

int CSmartCard::ConnectCard(const wchar_t* sReaderName, bool exclusive) {
  if (!pReader) return 0;
  char line[200];
  SCARDCONTEXT context = pReader->hScContext;
  if (context == 0) {
    const LONG rc = PCSC_CALL_QUIET(SCardEstablishContext, SCARD_SCOPE_USER, nullptr, nullptr,
                                    &context).status;
    if (rc != SCARD_S_SUCCESS) {
      std::snprintf(line, sizeof line,
                    "SCardEstablishContext in ConnectCard failed.. Error Code:0x%08x; returning false",
                    static_cast<unsigned>(rc));
      TraceText(line);
      return 0;
    }
    pReader->hScContext = context;
  }
  if (!sReaderName) {
    WriteLog("CSmartCard::ConnectCard: sReaderName == NULL; returning false");
    return 0;
  }
  DWORD share = SCARD_SHARE_SHARED;
  if (exclusive) {
    const LONG rc = PCSC_CALL_QUIET(SCardCancel, context).status;
    if (rc != SCARD_S_SUCCESS) {
      std::snprintf(line, sizeof line, "SCardCancel failed.. Error Code:0x%08x; returning false",
                    static_cast<unsigned>(rc));
      TraceText(line);
      return 0;
    }
    share = SCARD_SHARE_EXCLUSIVE;
  }
  // A handle still open would be lost: release it, leaving the card as it is (its
  // transaction ends with it).
  transaction_.release();
  if (Connected()) PCSC_CALL_QUIET(SCardDisconnect, hnd_Card, SCARD_LEAVE_CARD);
  hnd_Card = 0;
  dwPreferredProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
  os::ScopedCard fresh(SCARD_LEAVE_CARD, os::Pcsc());
  const LONG rc =
      fresh.Connect(context, sReaderName, share, dwPreferredProtocols, os::PcscLog::kNone).status;
  if (rc != SCARD_S_SUCCESS) {
    std::snprintf(line, sizeof line,
                  "CSmartCard::ConnectCard: SCardConnect failed.. Error Code:0x%08x; returning with false",
                  static_cast<unsigned>(rc));
    TraceText(line);
    return 0;
  }
  dwActiveProtocol = fresh.protocol();
  hnd_Card = fresh.release();  // held by this object until DisConnectCard
  return 1;
}

int CSmartCard::Disconnect(DWORD disposition) {
  int result = 1;
  if (Connected()) {
    const LONG rc = PCSC_CALL_QUIET(SCardDisconnect, hnd_Card, disposition).status;
    if (rc != SCARD_S_SUCCESS) {
      char line[200];
      std::snprintf(line, sizeof line, "SCardDisConnect of card handle 0x%08x failed...error code:0x%08x",
                    static_cast<unsigned>(hnd_Card), static_cast<unsigned>(rc));
      TraceText(line);
      result = 0;
    }
  }
  hnd_Card = 0;
  transaction_.release();  // ended by the disconnection
  // The card session is over: nothing of its secrets stays in the object.
  WipeSecrets();
  if (result) WriteLog("DisConnectCard executed successfully!");
  return result;
}

int CSmartCard::DisConnectCard() { return Disconnect(SCARD_LEAVE_CARD); }
int CSmartCard::DisConnectCardReset() { return Disconnect(SCARD_RESET_CARD); }

// --- detection ----------------------------------------------------------------------

BYTE CSmartCard::DetermineCardType(wchar_t* name) {
  if (!Connected()) return kCardTypeNone;
  BYTE atr[kAtrMax] = {};
  DWORD atrLength = sizeof atr;
  LONG rc = PCSC_CALL_QUIET(SCardGetAttrib, hnd_Card, SCARD_ATTR_ATR_STRING, atr, &atrLength).status;
  if (rc == SCARD_S_SUCCESS && (atrLength == 0 || atrLength > sizeof atr)) {
    rc = SCARD_E_INVALID_ATR;  // nothing usable came back
  }
  if (rc != SCARD_S_SUCCESS) {
    WriteLog("SCardGetAttrib failed...");
    char text[100];
    std::snprintf(text, sizeof text, "SCardGetAttrib failed.. Error Code:%x", static_cast<unsigned>(rc));
    OutputDebugStringA(text);
    ForgetATR();
    return kCardTypeNone;
  }

  const SCARDCONTEXT context = pReader ? pReader->hScContext.load() : 0;
  wchar_t names[512] = {};
  DWORD namesLength = 512;
  // The lookup takes the ATR without its length and measures it by its structure: give it
  // a buffer that holds the longest ATR, so that a malformed one is not read past.
  BYTE lookup[36] = {};  // MAX_ATR_SIZE
  std::memcpy(lookup, atr, atrLength);
  rc = PCSC_CALL_QUIET(SCardListCardsW, context, lookup, nullptr, 0, names, &namesLength).status;
  if (rc != SCARD_S_SUCCESS) {
    char text[100];
    std::snprintf(text, sizeof text, "SCardListCards failed.. Error Code:%x", static_cast<unsigned>(rc));
    OutputDebugStringA(text);
    WriteLogF("SCardListCards failed.. Error Code: %08X", static_cast<unsigned>(rc));
    ForgetATR();
    return kCardTypeNone;
  }
  names[511] = L'\0';
  // Only a completed detection keys the record and the scrambled values with this ATR.
  std::memset(ucATR, 0, sizeof ucATR);
  std::memcpy(ucATR, atr, atrLength);
  iATRlen = static_cast<int>(atrLength);
  if (pReader) pReader->SetLastATR(ucATR, iATRlen);
  if (name) {
    std::wcsncpy(name, names, kCardNameSize - 1);
    name[kCardNameSize - 1] = L'\0';
  }
  const CardFamily* family = nullptr;
  if (const CardNameKey* key = KeyOfCardName(names, &family)) {
    WriteLog(key->logLine);
    return family->type;
  }
  char narrow[512] = {};
  WideCharToMultiByte(CP_ACP, 0, names, -1, narrow, sizeof narrow - 1, nullptr, nullptr);
  narrow[sizeof narrow - 1] = '\0';
  WriteLogF("Detected card name: %s", narrow);
  WriteLog("ATR:");
  for (int i = 0; i < iATRlen; ++i) WriteLogF("%02X", ucATR[i]);
  return kCardTypeNone;
}

CardIdentity CSmartCard::Identity() const {
  CardIdentity identity;
  if (iATRlen > 0 && iATRlen <= static_cast<int>(kAtrMax)) {
    identity.atrLength = iATRlen;
    std::memcpy(identity.atr, ucATR, static_cast<size_t>(iATRlen));
  }
  std::memcpy(identity.cid, ucCID, kCardIdSize);
  return identity;
}

CardMatch CSmartCard::Recognise(const CardIdentity& identity) {
  if (!Connected() || identity.atrLength <= 0) return CardMatch::kUnreadable;
  BYTE atr[kAtrMax] = {};
  DWORD atrLength = sizeof atr;
  const LONG rc =
      PCSC_CALL_QUIET(SCardGetAttrib, hnd_Card, SCARD_ATTR_ATR_STRING, atr, &atrLength).status;
  if (rc != SCARD_S_SUCCESS || atrLength == 0 || atrLength > sizeof atr) return CardMatch::kUnreadable;
  if (atrLength != static_cast<DWORD>(identity.atrLength) ||
      std::memcmp(atr, identity.atr, atrLength) != 0) {
    return CardMatch::kOther;  // not even a command for a card of another ATR
  }
  BYTE kept[sizeof ucCID];
  std::memcpy(kept, ucCID, sizeof kept);
  const bool read = GetCID() == 1;
  const bool same = read && std::memcmp(ucCID, identity.cid, kCardIdSize) == 0;
  std::memcpy(ucCID, kept, sizeof kept);
  if (!read) return CardMatch::kUnreadable;
  return same ? CardMatch::kSame : CardMatch::kOther;
}

void CSmartCard::ForgetATR() {
  // A failed detection leaves no key behind: neither the ATR of the card seen before (the
  // handle may reach another card now) nor a half-copied new one.
  std::memset(ucATR, 0, sizeof ucATR);
  iATRlen = 0;
  if (pReader) pReader->SetLastATR(nullptr, 0);
}

// --- exchanges ----------------------------------------------------------------------

int CSmartCard::Transmit(const BYTE* command, DWORD commandLength, BYTE* response,
                         DWORD* responseLength, bool mask) {
  if (!Connected() || !command || !response || !responseLength) return 0;
  DWORD length = *responseLength;
  if (length > static_cast<DWORD>(kResponseSize)) length = kResponseSize;
  const LONG rc = PCSC_CALL_QUIET(SCardTransmit, hnd_Card, os::PciFor(dwActiveProtocol), command,
                                  commandLength, nullptr, response, &length).status;
  if (rc != SCARD_S_SUCCESS) {
    *responseLength = 0;
    char line[100];
    std::snprintf(line, sizeof line, "SCardTransmit failed, error code = 0x%08x",
                  static_cast<unsigned>(rc));
    TraceText(line);
    return 0;
  }
  TraceExchange(command, commandLength, response, length, mask);
  *responseLength = length;
  return 1;
}

void CSmartCard::TraceExchange(const BYTE* command, DWORD commandLength, const BYTE* response,
                               DWORD responseLength, bool mask) {
  if (!os::DebugOutputActive()) return;  // nobody listens: the trace is not even composed
  char hex[kTracePieceChars + 1];
  char piece[kTracePieceChars + 40];
  std::snprintf(piece, sizeof piece, "SCardTransmit (Handle: 0x%08X): \n",
                static_cast<unsigned>(hnd_Card));
  OutputDebugStringA(piece);
  // Masked: CLA INS P1 P2 and the length byte of the command, the status word of the
  // answer; every data byte shows as "**".
  TraceHex(command, commandLength, mask ? 5 : commandLength, commandLength, hex, sizeof hex);
  std::snprintf(piece, sizeof piece, "output:\n%s\n", hex);
  OutputDebugStringA(piece);
  const DWORD dataEnd = responseLength >= 2 ? responseLength - 2 : responseLength;
  TraceHex(response, responseLength, mask ? 0 : responseLength, dataEnd, hex, sizeof hex);
  std::snprintf(piece, sizeof piece, "input: \n%s\n\n", hex);
  OutputDebugStringA(piece);
}

bool CSmartCard::Send(const BYTE* command, DWORD length, bool mask) {
  DWORD responseLength = sizeof ucResponse;
  iResponseLen = 0;
  if (!Transmit(command, length, ucResponse, &responseLength, mask)) return false;
  iResponseLen = static_cast<int>(responseLength);
  return iResponseLen >= 2;
}

void CSmartCard::WipeResponseData() {
  if (iResponseLen > 2) SecureWipe(ucResponse, static_cast<size_t>(iResponseLen - 2));
}

bool CSmartCard::SendSecret(BYTE* command, DWORD length) {
  const bool sent = Send(command, length, true);
  SecureWipe(command, length);
  if (!sent) SetStatusText(kCommunicationError);
  return sent;
}

bool CSmartCard::PinChangeResult(bool accepted) {
  if (accepted) {
    iRetries = 3;
    return true;
  }
  iRetries = Sw2() & 0x0F;
  SetStatusText("Could not change the PIN on the card!");
  return false;
}

CSmartCard::IsoSw CSmartCard::IsoStatus() const {
  switch (Sw1()) {
    case 0x90:
      return IsoSw::kAccepted;
    case 0x63:
      return (Sw2() & 0x0F) != 0 ? IsoSw::kTriesLeft : IsoSw::kBlocked;
    default:
      return IsoSw::kRefused;
  }
}

int CSmartCard::IsoCheckPinAndArea(const BYTE verifyHeader[5], bool reasonAsDetail) {
  static constexpr BYTE kRetryQuery[] = {0x00, 0x20, 0x00, 0x01, 0x00};  // VERIFY without data
  ePinCheck = PinCheck::kNotReached;
  iTriesLeft = -1;
  if (!Send(kRetryQuery, sizeof kRetryQuery)) {
    SetStatusText(kCommunicationError);
    WriteLog("Error ucCheckPINRetries");
    return 0;
  }
  // 90 00: the PIN was verified earlier on this connection.
  const bool verified = IsoStatus() == IsoSw::kAccepted;
  iRetries = verified ? 3 : (Sw2() & 0x0F);
  if (iRetries == 0) {
    ePinCheck = PinCheck::kBlocked;
    iTriesLeft = 0;
    SetStatusText("Card blocked!");
    SetDetailText(kPinBlockedText);
    WriteLog("Pin is blocked!");
    return 0;
  }
  if (iPINlen <= 0) {
    // A logon check proves the typed PIN: an earlier verification on this connection
    // (someone else's, perhaps) opens nothing.
    if (verified) WriteLog("iPINlen = 0 and bPinChecked is true!");
    ePinCheck = PinCheck::kWrongPin;
    SetStatusText("Wrong PIN!");
    return 0;
  }
  BYTE command[5 + kPinMax];
  std::memcpy(command, verifyHeader, 5);
  MakePinBlock(ucPIN, iPINlen, command + 5);
  if (!SendSecret(command, sizeof command)) return 0;
  const IsoSw verdict = IsoStatus();
  if (verdict != IsoSw::kAccepted) {
    ePinCheck = verdict == IsoSw::kBlocked ? PinCheck::kBlocked : PinCheck::kWrongPin;
    if (verdict == IsoSw::kTriesLeft || verdict == IsoSw::kBlocked) iTriesLeft = Sw2() & 0x0F;
    char reason[kTextSize];
    if (verdict == IsoSw::kTriesLeft) {
      std::snprintf(reason, sizeof reason, "Retries left: %X.", Sw2() & 0x0F);
    } else if (verdict == IsoSw::kBlocked) {
      std::snprintf(reason, sizeof reason, "%s", kPinBlockedText);
    } else {
      std::snprintf(reason, sizeof reason, "Error code: %02X %02X.", Sw1(), Sw2());
    }
    if (reasonAsDetail) {
      SetStatusText("Wrong PIN!");
      SetDetailText(reason);
    } else if (verdict == IsoSw::kBlocked) {
      SetStatusText(reason);
    } else {
      char text[kTextSize + 32];
      std::snprintf(text, sizeof text, "Could not verify the PIN! %s", reason);
      SetStatusText(text);
    }
    return 0;
  }
  ePinCheck = PinCheck::kAccepted;
  iTriesLeft = iRetries;
  std::memset(sUserName, 0, sizeof sUserName);
  std::memset(sDomain, 0, sizeof sDomain);
  SecureWipe(sPassword, sizeof sPassword);
  return CheckArea(EmptyArea::kZeros, "Empty card -Enrollment");
}

int CSmartCard::CheckArea(EmptyArea rule, const char* emptyLogLine) {
  BYTE area[kResponseSize] = {};
  int length = 0;
  const bool read = ReadCredentialFile(area, &length);
  const bool empty = read && IsEmptyArea(area, static_cast<size_t>(length), rule);
  SecureWipe(area, sizeof area);
  if (!read) return 0;
  if (empty) {
    WriteLog(emptyLogLine);
    g_bEmptyCard = true;
  }
  return 1;
}

bool CSmartCard::WriteArea(const BYTE* /*area*/) { return false; }

bool CSmartCard::IsoUpdateArea(const BYTE header[5], const BYTE* area, size_t areaSize) {
  BYTE command[5 + kCredentialAreaMax];
  if (areaSize > kCredentialAreaMax) return false;
  std::memcpy(command, header, 5);
  std::memcpy(command + 5, area, areaSize);
  if (!SendSecret(command, static_cast<DWORD>(5 + areaSize))) return false;
  if (IsoStatus() != IsoSw::kAccepted) {
    SetStatusText("Could not update the credential file!");
    return false;
  }
  return true;
}

bool CSmartCard::WriteRecordArea(size_t areaSize) {
  BYTE area[kCredentialAreaMax];
  if (areaSize > sizeof area) return false;
  const RecordResult r = EncodeCredentials(area, areaSize);
  if (r != RecordResult::kOk) {
    if (r == RecordResult::kTooLarge) WriteLog("Credential information too large!");
    return false;
  }
  const bool ok = WriteArea(area);
  SecureWipe(area, sizeof area);
  return ok;
}

bool CSmartCard::TakeArea(BYTE* buffer, int* length, size_t areaSize) {
  if (DataLength() < static_cast<int>(areaSize)) {
    SetStatusText(kCommunicationError);
    WipeResponseData();
    return false;
  }
  std::memcpy(buffer, ucResponse, areaSize);
  *length = static_cast<int>(areaSize);
  WipeResponseData();
  return true;
}

LONG CSmartCard::StartTransaction(const wchar_t* sReaderName) {
  if (sReaderName) ConnectCard(sReaderName, false);
  transaction_ = os::ScopedTransaction(SCARD_LEAVE_CARD, os::Pcsc());
  const LONG rc = transaction_.Begin(hnd_Card, os::PcscLog::kNone).status;
  if (rc != SCARD_S_SUCCESS) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "CSmartCard::StartTransaction(): SCardBeginTransaction reported an error! Error code:0x%08x, the card handle is: 0x%08x",
                  static_cast<unsigned>(rc), static_cast<unsigned>(hnd_Card));
    ToWide(line, wsTrace, kTraceSize);
  }
  return rc;
}

LONG CSmartCard::EndTransaction(bool disconnect) {
  const LONG rc = transaction_.End(os::PcscLog::kNone).status;
  char line[200];
  if (rc != SCARD_S_SUCCESS) {
    std::snprintf(line, sizeof line,
                  "CSmartCard::EndTransaction(): SCardEndTransaction reported an error! Error code:0x%08x, the card handle is: 0x%08x",
                  static_cast<unsigned>(rc), static_cast<unsigned>(hnd_Card));
    TraceText(line);
  }
  if (disconnect) {
    const SCARDHANDLE handle = hnd_Card;
    if (!DisConnectCard()) {
      std::snprintf(line, sizeof line,
                    "CSmartCard::EndTransaction(): DisConnectCard reported an error! The card handle is: 0x%08x",
                    static_cast<unsigned>(handle));
      ToWide(line, wsTrace, kTraceSize);
    }
  }
  return rc;
}

// --- family-independent sequences ---------------------------------------------------

bool CSmartCard::CheckConnection(const char* prefix) {
  if (!pReader || pReader->hScContext == 0) {
    WriteLogF("%shScContext == NULL!", prefix);
    return false;
  }
  if (!Connected()) {
    WriteLogF("%shnd_Card == NULL!", prefix);
    return false;
  }
  return true;
}

bool CSmartCard::HasConnection() {
  return pReader && pReader->hScContext != 0 && Connected();
}

bool CSmartCard::TypePath(BYTE cardType, BYTE* data, DWORD* length) {
  *length = 0;
  return pReader && pReader->GetTypePath(cardType, data, length);
}

RecordResult CSmartCard::EncodeCredentials(BYTE* area, size_t areaSize) {
  return EncodeRecord(ucATR, iATRlen > 0 ? static_cast<size_t>(iATRlen) : 0, ucCID,
                      iCIDlen > 0 ? static_cast<size_t>(iCIDlen) : 0, sUserName, sDomain,
                      sPassword, area, areaSize);
}

int CSmartCard::ReadCredentials() {
  std::memset(sUserName, 0, sizeof sUserName);
  std::memset(sDomain, 0, sizeof sDomain);
  SecureWipe(sPassword, sizeof sPassword);
  BYTE buffer[kResponseSize] = {};
  int length = 0;
  int result = 0;
  if (ReadCredentialFile(buffer, &length)) {
    if (length < 0) length = 0;
    if (length > kResponseSize) length = kResponseSize;
    if (IsEmptyArea(buffer, static_cast<size_t>(length), EmptyArea::kZerosOrOnes)) {
      g_bEmptyCard = true;
    } else {
      const RecordResult r =
          DecodeRecord(ucATR, iATRlen > 0 ? static_cast<size_t>(iATRlen) : 0, ucCID,
                       iCIDlen > 0 ? static_cast<size_t>(iCIDlen) : 0, buffer,
                       static_cast<size_t>(length), sUserName, sDomain, sPassword);
      if (r == RecordResult::kOk) {
        result = 1;
      } else {
        WriteLog(r == RecordResult::kNoKey ? "ReadCredentials: no ATR or card identifier!"
                                          : "ReadCredentials: the credential record is damaged!");
      }
    }
  }
  SecureWipe(buffer, sizeof buffer);
  return result;
}

bool CSmartCard::EnrollCard() {
  bool ok = false;
  try {
    ok = GetCID() != 0 && WriteCredentialFile();
  } catch (...) {
    ok = false;
  }
  SecureWipe(sPassword, sizeof sPassword);  // written (or not): no longer needed here
  return ok;
}

bool CSmartCard::ResetCard() {
  try {
    return GetCID() != 0 && EraseCredentialFile();
  } catch (...) {
    return false;
  }
}

bool CSmartCard::UpdatePwd(const char* newPassword) {
  if (!CheckPINandState()) {
    WriteLog("Check CheckPINandState failed!");
    return false;
  }
  if (!ReadCredentials()) {
    WriteLog("Check ReadCredentials failed!");
    return false;
  }
  SecureWipe(sPassword, sizeof sPassword);
  if (newPassword) {
    std::memcpy(sPassword, newPassword, strnlen(newPassword, sizeof sPassword - 1));
  }
  if (!EnrollCard()) {
    WriteLog("UpdatePwd: Enroll card failed!");
    return false;
  }
  return true;
}

}  // namespace vornik
