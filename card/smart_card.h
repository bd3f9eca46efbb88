// CSmartCard: the card session base of every card object of the credential provider.
//
// One object owns one PC/SC connection to one card. It exchanges APDUs (with a trace on
// the debugger output that masks PINs, keys and credential bytes), recognises the card
// family from the smart-card database name of the card's ATR, and holds what the tiles
// read and write: the PIN and new PIN, the decoded credential record, the card
// identifier, the PIN tries left and the two user texts of the last failure. The six
// card operations are virtual (slots 1 to 6) and implemented by the family classes; the
// family-independent sequences (decoding, enrolling, resetting, updating the password)
// are built on them here.
//
// Operations return 1/0 or true/false and leave the detail in wsStatusText, wsDetailText
// and the diagnostic log; none throws.
//
// Secrets: ucPIN, ucNewPIN and sPassword are wiped when the card session ends
// (DisConnectCard, DisConnectCardReset, destruction) and by WipeSecrets(); sPassword also
// as soon as EnrollCard or UpdatePwd has written it. They stay in between because the
// tiles' sequences use them across calls (a logon check, then the read; an empty card's
// check, then the enrollment, which on DESFire authenticates again with the PIN).
#pragma once

#include <atomic>

#include "card/record.h"
#include "os/handles.h"
#include "os/pcsc.h"
#include "base/wintypes.h"

namespace vornik {

class CReader;

// The empty-card flag: the card holds no credential record, offer enrollment. The card
// layer only ever raises it; the provider and the tiles clear and read it.
extern std::atomic<bool> g_bEmptyCard;

inline constexpr int kPinMax = 8;
inline constexpr int kTextSize = 260;
inline constexpr int kTraceSize = 10240;
inline constexpr int kResponseSize = 512;
inline constexpr int kCardNameSize = 256;

// What the last CheckPINandState found of the PIN, for callers that act on it (an
// administrator's tool, the PAM module) rather than show the texts.
enum class PinCheck {
  kNotReached,  // the check failed before the PIN was judged (no card, setting, file ...)
  kAccepted,    // the card accepted the PIN
  kWrongPin,    // the card refused it; iTriesLeft holds the tries left when the card says
  kBlocked,     // no try left
};

// The card type that a card name of the smart-card database stands for: the first family
// key it holds ("Infineon SICRYPT", "PROTOS", "idCOS", "MIFARE", "DESfire", "QVBA",
// "JCOP", tested case-sensitively in this order: the keys of kCardFamilies,
// card/families.h), kCardTypeNone for none. The detection of DetermineCardType decides by
// the same table.
BYTE CardTypeOfName(const wchar_t* name);

// What tells one card from another as its credential record does: the ATR and the card
// identifier, the two halves of the record key.
struct CardIdentity {
  BYTE atr[kAtrMax] = {};
  int atrLength = 0;
  BYTE cid[kCardIdSize] = {};
};

// How the card on a connection compares with a card identity.
enum class CardMatch {
  kSame,        // the ATR and the identifier are the identity's
  kOther,       // another card
  kUnreadable,  // nothing to tell by: no connection, the card gone, no identifier read
};

class CSmartCard {
 public:
  explicit CSmartCard(CReader* reader = nullptr);
  virtual ~CSmartCard();
  CSmartCard(const CSmartCard&) = delete;
  CSmartCard& operator=(const CSmartCard&) = delete;

  // The six card operations (the base fails each).
  virtual bool ChangePIN();
  virtual int CheckPINandState();
  virtual int GetCID();
  // buffer: at least kResponseSize bytes.
  virtual bool ReadCredentialFile(BYTE* buffer, int* length);
  virtual bool WriteCredentialFile();
  virtual bool EraseCredentialFile();

  // 1 connected, 0 failed. Exclusive first cancels the blocking calls outstanding on the
  // shared context. A handle still open is released first.
  int ConnectCard(const wchar_t* sReaderName, bool exclusive);
  // Leaves the card as it is (SCARD_LEAVE_CARD). 1, or 0 when the disconnection failed.
  int DisConnectCard();
  // Resets the card on the way out (SCARD_RESET_CARD), so that nothing verified on this
  // connection stays verified for the next one; for the end of a sequence.
  int DisConnectCardReset();
  // Card type number (kCardType...); name (optional) receives the first card name of the
  // database for the ATR, at most kCardNameSize characters.
  BYTE DetermineCardType(wchar_t* name = nullptr);
  // 1 when the exchange took place, whatever the status word; 0 on a PC/SC failure or
  // without a connection. *responseLength: the buffer's size in, the answer's out.
  // mask: show only header and status word of this exchange in the trace.
  int Transmit(const BYTE* command, DWORD commandLength, BYTE* response, DWORD* responseLength,
               bool mask = false);
  // The PC/SC status, 0 for success.
  LONG StartTransaction(const wchar_t* sReaderName = nullptr);
  LONG EndTransaction(bool disconnect);

  // The ATR and identifier of the card detected (DetermineCardType) and identified
  // (GetCID) last on this object.
  CardIdentity Identity() const;
  // Whether the card on this connection is the one of identity: the ATR the reader reports
  // is compared first, and only an equal one is followed by the identifier (GetCID). No
  // command spends a PIN try or writes; ucATR, ucCID and the reader context's ATR keep
  // what they held.
  CardMatch Recognise(const CardIdentity& identity);

  int ReadCredentials();
  bool EnrollCard();
  bool ResetCard();
  bool UpdatePwd(const char* newPassword);

  // Wipes ucPIN, ucNewPIN, sPassword (and their lengths) and the last response; a family
  // adds its own key material.
  virtual void WipeSecrets();
  // The PIN and new PIN as the tiles hand them over (at most kPinMax bytes each).
  void SetPIN(const BYTE* pin, int length);
  void SetNewPIN(const BYTE* pin, int length);

  // Fields, in the order the card objects have always laid them out.
  CReader* pReader;
  SCARDHANDLE hnd_Card;
  int iATRlen;
  BYTE ucATR[kAtrMax];
  BYTE ucCID[10];
  int iCIDlen;
  BYTE ucPIN[kPinMax];
  BYTE ucNewPIN[kPinMax];
  int iRetries;
  int iPINlen;
  int iNewPINlen;
  wchar_t wsStatusText[kTextSize];
  wchar_t wsDetailText[kTextSize];
  char sUserName[kRecordStringSize];
  char sDomain[kRecordStringSize];
  char sPassword[kRecordStringSize];
  wchar_t wsTrace[kTraceSize];
  DWORD dwPreferredProtocols;
  DWORD dwActiveProtocol;
  BYTE ucResponse[kResponseSize];
  int iResponseLen;
  // The verdict of the last CheckPINandState on the PIN, and the tries left that the card
  // reported with a refusal (ISO/IEC 7816-4 63 CX; -1 when the card keeps no counter or
  // said none).
  PinCheck ePinCheck = PinCheck::kNotReached;
  int iTriesLeft = -1;
  // A transaction begun by StartTransaction is open.
  bool TransactionOpen() const { return static_cast<bool>(transaction_); }

 protected:
  // The checks every family operation starts with: a reader context with a PC/SC
  // context, and a card handle. Logs "<prefix>hScContext == NULL!" or
  // "<prefix>hnd_Card == NULL!" and returns false.
  bool CheckConnection(const char* prefix = "");
  // The same checks without a log line.
  bool HasConnection();
  bool Connected() const { return hnd_Card != 0 && hnd_Card != static_cast<SCARDHANDLE>(-1); }
  // Transmit into ucResponse. False on a PC/SC failure and on an answer without a status
  // word (shorter than 2 bytes): both are a communication error.
  bool Send(const BYTE* command, DWORD length, bool mask = false);
  // Status word and data of the answer in ucResponse. Without a status word (no answer,
  // or one shorter than 2 bytes) the status word reads as 00 00, which no check accepts,
  // and the data length as 0.
  bool HasStatusWord() const { return iResponseLen >= 2 && iResponseLen <= kResponseSize; }
  BYTE Sw1() const { return HasStatusWord() ? ucResponse[iResponseLen - 2] : 0; }
  BYTE Sw2() const { return HasStatusWord() ? ucResponse[iResponseLen - 1] : 0; }
  int DataLength() const { return HasStatusWord() ? iResponseLen - 2 : 0; }
  // The family's path value (GetTypePath of the reader context). False when missing;
  // the caller sets the texts.
  bool TypePath(BYTE cardType, BYTE* data, DWORD* length);
  // User texts from ANSI text, cut to kTextSize characters.
  void SetStatusText(const char* text);
  void SetDetailText(const char* text);
  // "Configuration path missing!" / "Please check your setup!".
  void SetPathMissingTexts();
  // Encodes sUserName, sDomain, sPassword for this card into area.
  RecordResult EncodeCredentials(BYTE* area, size_t areaSize);
  // Keeps the status word of the last answer and zeroes its data (a credential read).
  void WipeResponseData();
  // A command that carries a PIN, a key or record bytes: sent with the masked trace and
  // wiped at once. False, with "Communication error!", when no answer came.
  bool SendSecret(BYTE* command, DWORD length);
  // The end of a PIN change by an ISO verify-style card: accepted resets the retry count to
  // 3; otherwise the count is the low four bits of SW2 and the text says the change failed.
  bool PinChangeResult(bool accepted);
  // The credential area (areaSize bytes) from the last answer into buffer, *length =
  // areaSize. False, with "Communication error!", when the answer is shorter. The answer's
  // data is wiped either way.
  bool TakeArea(BYTE* buffer, int* length, size_t areaSize);

  // Status words of the ISO families (SICRYPT, QVBA), ISO/IEC 7816-4: 90 xx accepted,
  // 63 CX a refused verification with X tries left, 63 C0 none left.
  enum class IsoSw { kAccepted, kTriesLeft, kBlocked, kRefused };
  IsoSw IsoStatus() const;
  // The PIN check of the ISO families once their file or applet is selected: the retry
  // query (VERIFY without data, ISO/IEC 7816-4), "Card blocked!" at no try left, the
  // verification of ucPIN with the 5-byte verifyHeader and the PIN block, then the
  // credential area read and the empty-card flag raised for an area of zeros. A refused
  // verification's reason ("Retries left: %X.", the blocked text, "Error code: %02X
  // %02X.") goes after "Could not verify the PIN! " into the status text, or, with
  // reasonAsDetail, into the detail text under "Wrong PIN!". 1 or 0.
  int IsoCheckPinAndArea(const BYTE verifyHeader[5], bool reasonAsDetail);
  // The end of every family's logon check: the credential area read (into a buffer that
  // is wiped) and the empty-card flag raised, with emptyLogLine, when its first bytes are
  // empty by rule. 1 read, 0 failed.
  int CheckArea(EmptyArea rule, const char* emptyLogLine);
  // The ISO families' write of the whole area: the record encoded into areaSize bytes and
  // handed to WriteArea, refused before any command when it does not fit.
  bool WriteRecordArea(size_t areaSize);
  // The ISO families' UPDATE of a whole area (areaSize bytes, at most kCredentialAreaMax)
  // in one command after the 5-byte header, sent with the masked trace: false with
  // "Communication error!" without an answer, with "Could not update the credential
  // file!" when refused.
  bool IsoUpdateArea(const BYTE header[5], const BYTE* area, size_t areaSize);
  // Writes a whole credential area of the family (base: false).
  virtual bool WriteArea(const BYTE* area);

  static constexpr char kCommunicationError[] = "Communication error!";
  static constexpr char kPinBlockedText[] = "Your PIN is blocked! Please contact your administrator!";

 private:
  // The transaction of StartTransaction, on hnd_Card, until EndTransaction or the end of
  // the connection.
  os::ScopedTransaction transaction_;

  int Disconnect(DWORD disposition);
  // Clears the ATR here and the reader context's copy (the scrambling key).
  void ForgetATR();
  void TraceExchange(const BYTE* command, DWORD commandLength, const BYTE* response,
                     DWORD responseLength, bool mask);
  void TraceText(const char* text);
};

// The 8-byte PIN block of the ISO families: the PIN's bytes, then FF.
void MakePinBlock(const BYTE* pin, int length, BYTE block[kPinMax]);

// A PC/SC transaction for the length of a scope, through StartTransaction and
// EndTransaction (without disconnecting), so that no way out forgets to end it.
class CardTransaction {
 public:
  explicit CardTransaction(CSmartCard& card) : card_(card) { begun_ = card_.StartTransaction() == 0; }
  ~CardTransaction() {
    if (begun_) card_.EndTransaction(false);
  }
  CardTransaction(const CardTransaction&) = delete;
  CardTransaction& operator=(const CardTransaction&) = delete;

 private:
  CSmartCard& card_;
  bool begun_ = false;
};

}  // namespace vornik
