#include "cardlib/cards/smart_card.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/hex.h"
#include "base/wipe.h"
#include "cardlib/reader/thread_link.h"
#include "os/events.h"
#include "os/handles.h"
#include "os/pcsc_call.h"
#include "os/protect.h"
#include "os/thread.h"
#include "os/time.h"

namespace brisco {

using detail::Debug;
using detail::DebugF;
using detail::HandleValue;

namespace {

constexpr SCARDCONTEXT kNoContext = static_cast<SCARDCONTEXT>(-1);
constexpr SCARDHANDLE kNoCard = static_cast<SCARDHANDLE>(-1);
constexpr DWORD kRetryPauseMs = 1000;  // the service may be gone: do not spin a core
constexpr DWORD kAtrBuffer = 32;
constexpr DWORD kCardListChars = 254;
constexpr size_t kCardNameChars = 256;

struct WatchArgs {
  std::shared_ptr<detail::ThreadLink> link;
  std::wstring reader;
};

bool HasContext(SCARDCONTEXT c) { return c != 0 && c != kNoContext; }
bool HasCard(SCARDHANDLE h) { return h != 0 && h != kNoCard; }

// ---- the trace's masks --------------------------------------------------------------
//
// Whether an exchange carries a PIN or a key is decided from the command bytes alone,
// whichever operation (or caller of Transmit) built them. Masked bytes are written "**";
// headers and status words are always shown.

// Byte ranges [from, to) of a command or of an answer's data.
struct Range {
  size_t from;
  size_t to;
};

struct TraceMask {
  std::vector<Range> command;
  std::vector<Range> answer;  // within the answer's data (SW1 SW2 never masked)
};

constexpr size_t kAllData = static_cast<size_t>(-1);  // to the end of the data

constexpr BYTE kClaReader = 0xFF;  // PC/SC part 3 storage-card commands
constexpr BYTE kClaNative = 0x90;  // DESFire native commands, the Protos module's own
constexpr size_t kMifareBlock = 16;

// MIFARE Classic: the sector trailer (keys A and B, access bits) is block 3 of each
// 4-block sector 0-31 (blocks 0-127) and block 15 of each 16-block sector 32-39 (blocks
// 128-255).
bool IsSectorTrailer(size_t block) {
  if (block < 128) return block % 4 == 3;
  if (block < 256) return (block - 128) % 16 == 15;
  return false;
}

// The sector trailers among `bytes` bytes of blocks from `first` on, as ranges from `at`.
void TrailerRanges(size_t first, size_t bytes, size_t at, std::vector<Range>* out) {
  for (size_t i = 0; i * kMifareBlock < bytes; ++i) {
    if (!IsSectorTrailer(first + i)) continue;
    const size_t from = at + i * kMifareBlock;
    out->push_back({from, from + std::min(kMifareBlock, bytes - i * kMifareBlock)});
  }
}

// INSTALL [for install] / [for make selectable] (GlobalPlatform Card 11.5.2.3): length and
// value of load file AID, module AID, application AID, privileges, install parameters
// (whose C9 holds the application's own parameters, for the QVBA applet its initial PIN)
// and token. The install parameters' value is masked; data that does not parse is masked
// whole.
Range InstallParameters(const BYTE* command, size_t dataEnd) {
  size_t at = 5;
  for (int field = 0; field < 5; ++field) {
    if (at >= dataEnd) return {5, kAllData};
    const size_t length = command[at];
    if (at + 1 + length > dataEnd) return {5, kAllData};
    if (field == 4) return {at + 1, at + 1 + length};
    at += 1 + length;
  }
  return {5, kAllData};
}

TraceMask SecretsOf(const BYTE* command, int commandLength) {
  TraceMask mask;
  if (command == nullptr || commandLength < 4) return mask;
  const size_t length = static_cast<size_t>(commandLength);
  const BYTE cla = command[0];
  const BYTE ins = command[1];
  const BYTE p1 = command[2];
  const BYTE p2 = command[3];
  const bool hasData = length > 5;
  // The command's data (Lc bytes; the rest, if any, is Le).
  const size_t dataEnd = hasData ? std::min(length, static_cast<size_t>(5) + command[4]) : 5;
  auto maskData = [&] {
    if (hasData) mask.command.push_back({5, kAllData});
  };
  auto maskAnswer = [&] { mask.answer.push_back({0, kAllData}); };

  if (cla == kClaReader) {
    const size_t block = static_cast<size_t>(p1) << 8 | p2;
    switch (ins) {
      case 0x82:  // LOAD KEYS into the reader
        maskData();
        break;
      case 0xD6:  // UPDATE BINARY: a sector trailer written carries keys A and B
        if (hasData) TrailerRanges(block, dataEnd - 5, 5, &mask.command);
        break;
      case 0xB0:  // READ BINARY: a trailer read back shows key B where it is readable
        TrailerRanges(block, length == 5 ? (command[4] == 0 ? 256 : command[4]) : kMifareBlock, 0,
                      &mask.answer);
        break;
      default:
        break;
    }
    return mask;
  }
  switch (ins) {
    case 0x20:  // VERIFY (ISO/IEC 7816-4)
    case 0x22:  // PIN unblocking on the security modules
    case 0x24:  // CHANGE REFERENCE DATA
    case 0x2C:  // RESET RETRY COUNTER
    case 0xD8:  // PUT KEY (GlobalPlatform), key loading and key import of cards and modules
      maskData();
      return mask;
    default:
      break;
  }
  if ((cla & 0xF8) == 0x80 && ins == 0xE6 && (p1 & 0x0C) != 0 && hasData) {
    const Range params = InstallParameters(command, dataEnd);
    if (params.to > params.from) mask.command.push_back(params);
    return mask;
  }
  if (cla == kClaNative) {
    switch (ins) {
      case 0xC0:  // Protos: initialise the key system
      case 0xC2:  // Protos: load the export key
      case 0xC4:  // Protos: load a key; DESFire: ChangeKey
        maskData();
        break;
      case 0x0A:  // DESFire: Authenticate (DES); Protos: authentication step 1
      case 0x1A:  // DESFire: AuthenticateISO
      case 0xAA:  // DESFire: AuthenticateAES
      case 0xAF:  // DESFire: additional frame (the authentication's second half)
      case 0x0E:  // Protos: cryptography for the authenticated DESFire card
        maskData();
        maskAnswer();
        break;
      case 0x0C:  // Protos: authentication step 2 (the card's cryptogram)
        maskData();
        break;
      case 0xA0:  // Protos: EXPORT KEY answers with the key (wrapped under the export key)
        maskAnswer();
        break;
      default:
        break;
    }
  }
  return mask;
}

bool Masked(const std::vector<Range>& ranges, size_t i, size_t end) {
  for (const Range& r : ranges) {
    if (i >= r.from && i < std::min(r.to, end)) return true;
  }
  return false;
}

// Bytes as ConBcdToAscii writes them, the masked ones as "**".
std::wstring MaskedHex(const BYTE* bytes, int length, const std::vector<Range>& ranges,
                       size_t maskEnd) {
  if (ranges.empty() || bytes == nullptr || length < 1) return CSmartCard::ConBcdToAscii(bytes, length);
  std::wstring text;
  text.reserve(static_cast<size_t>(length) * 2);
  for (int i = 0; i < length; ++i) {
    if (Masked(ranges, static_cast<size_t>(i), maskEnd)) {
      text += L"**";
    } else {
      text += CSmartCard::ConBcdToAscii(bytes + i, 1);
    }
  }
  return text;
}

std::wstring CommandTrace(const BYTE* command, int length, const TraceMask& mask) {
  return MaskedHex(command, length, mask.command, static_cast<size_t>(length));
}

std::wstring AnswerTrace(const BYTE* answer, int length, const TraceMask& mask) {
  if (mask.answer.empty() || length <= 2) return CSmartCard::ConBcdToAscii(answer, length);
  return MaskedHex(answer, length, mask.answer, static_cast<size_t>(length - 2));
}

}  // namespace

// The context and the card connection that m_hContext and m_hCard show.
struct detail::SessionHandles {
  os::ScopedContext context;
  os::ScopedCard card{SCARD_LEAVE_CARD};  // a card left connected stays as it is
};

CSmartCard::CSmartCard()
    : m_hContext(0),
      hPollingContext(kNoContext),
      m_hCard(0),
      m_bCardPresent(false),
      ucResponse{},
      iResponseLen(0),
      m_hWatchThread(INVALID_HANDLE_VALUE),
      m_nCardNames(0),
      ucSerialNumber{},
      ucATR{},
      m_dwPreferredProtocols(SCARD_PROTOCOL_Tx),
      m_dwActiveProtocol(0),
      m_dwLastError(0),
      m_dwWatchThreadId(0),
      m_handles(std::make_unique<detail::SessionHandles>()) {
  // The constructor writes its own line for each failed call.
  const os::PcscResult established =
      m_handles->context.Establish(SCARD_SCOPE_SYSTEM, os::PcscLog::kNone);
  if (!established) {
    DebugF("Establish Context failed, error code = 0x%08x\n",
           static_cast<unsigned>(established.status));
    m_dwLastError = static_cast<DWORD>(established.status);
    return;
  }
  m_hContext = m_handles->context.get();
  DebugF("CSmartCard::CSmartCard - SCardEstablishContext: %08llX\n", HandleValue(m_hContext));

  LPWSTR names = nullptr;
  DWORD chars = SCARD_AUTOALLOCATE;
  if (!PCSC_CALL_QUIET(SCardListCardsW, m_hContext, nullptr, nullptr, 0,
                       reinterpret_cast<LPWSTR>(&names), &chars) ||
      names == nullptr) {
    Debug(L"Failed SCardListCards\n");
    return;
  }
  // Walk the multi-string within the length the call reported.
  size_t pos = 0;
  while (pos < chars && names[pos] != L'\0') {
    size_t end = pos;
    while (end < chars && names[end] != L'\0') ++end;
    m_saCardNames.emplace_back(names + pos, end - pos);
    ++m_nCardNames;
    pos = end + 1;
  }
  if (!PCSC_CALL_QUIET(SCardFreeMemory, m_hContext, names)) Debug(L"Failed SCardFreeMemory\n");
}

CSmartCard::~CSmartCard() {
  WipeExchange();
  m_saCardNames.clear();
  m_nCardNames = 0;
  RequestWatchStop(true);
  JoinWatch();
  // A card still connected stays as it is (leave card), before its context goes.
  m_handles->card.reset();
  m_hCard = 0;
  os::ScopedContext& context = m_handles->context;
  if (context) {
    // The release writes the destructor's own line.
    const SCARDCONTEXT ctx = context.get();
    const os::PcscResult r =
        PCSC_CALL_QUIET_ON(context.api(), SCardReleaseContext, context.release());
    if (!r) {
      DebugF("CSmartCard::~CSmartCard - failed SCardCancel(m_hContext = 0x%08llX) with 0x%08X\n",
             HandleValue(ctx), static_cast<unsigned>(r.status));
    } else {
      DebugF("CSmartCard::~CSmartCard - SCardReleaseContext(m_hContext = 0x%08llX)\n",
             HandleValue(ctx));
    }
    m_hContext = kNoContext;
  }
}

void CSmartCard::RequestWatchStop(bool destructor) {
  if (m_watchLink == nullptr) return;
  SCARDCONTEXT cancelled = 0;
  const LONG rv = m_watchLink->RequestStop(&cancelled, os::PcscLog::kNone);
  if (rv == SCARD_S_SUCCESS) return;
  if (destructor) {
    DebugF("CSmartCard::~CSmartCard - failed SCardCancel(hPollingContext = 0x%08llX) with 0x%08X\n",
           HandleValue(cancelled), static_cast<unsigned>(rv));
  } else {
    DebugF("CSmartCard::DisConnectCard - failed SCardCancel(hPollingContext = 0x%08llX) with 0x%08X\n",
           HandleValue(cancelled), static_cast<unsigned>(rv));
  }
}

void CSmartCard::JoinWatch() {
  if (m_watchLink != nullptr && detail::IsThreadHandle(m_hWatchThread)) {
    detail::StopThread(*m_watchLink, m_hWatchThread, kWatchStopWaitMs);
  }
  m_watchLink.reset();
  if (detail::IsThreadHandle(m_hWatchThread) && !CloseHandle(m_hWatchThread)) {
    Debug(L"CloseHandle - Managed Exception\n");
  }
  m_hWatchThread = INVALID_HANDLE_VALUE;
}

bool CSmartCard::ConnectCard(std::wstring readerName, int exclusive) {
  if (!HasContext(m_hContext) || readerName.empty()) return false;
  // One connection and one watch per object: the connected card goes first.
  if (HasCard(m_hCard) || detail::IsThreadHandle(m_hWatchThread)) {
    if (DisConnectCard() == 0) {
      // The old handle is replaced now: the connect below disconnects it once more
      // (leave card).
      JoinWatch();
      m_hCard = 0;
    }
  }
  // The cancel and the connect write this function's own lines.
  DWORD share = SCARD_SHARE_SHARED;
  if (exclusive != 0) {
    const os::PcscResult cancel = PCSC_CALL_QUIET(SCardCancel, m_hContext);
    if (!cancel) {
      DebugF("SCardCancel failed.. Error Code:0x%08x\n", static_cast<unsigned>(cancel.status));
      return false;
    }
    share = SCARD_SHARE_EXCLUSIVE;
  }
  m_dwPreferredProtocols = SCARD_PROTOCOL_Tx;
  os::ScopedCard& card = m_handles->card;
  const os::PcscResult connected = card.Connect(m_hContext, readerName.c_str(), share,
                                                m_dwPreferredProtocols, os::PcscLog::kNone);
  if (!connected) {
    DebugF("SCardConnect failed.. Error Code:0x%08x\n", static_cast<unsigned>(connected.status));
    m_dwLastError = static_cast<DWORD>(connected.status);
    return false;
  }
  m_hCard = card.get();
  m_dwActiveProtocol = card.protocol();
  m_sReaderName = readerName;
  Debug(L"Card present!\n");
  m_bCardPresent = true;

  auto link = std::make_shared<detail::ThreadLink>(this);
  auto args = std::make_unique<WatchArgs>();
  args->link = link;
  args->reader = readerName;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &CSmartCard::MyWatchCard, args.get(), 0, &id);
  if (thread != nullptr) {
    args.release();  // the thread owns them now
    m_watchLink = std::move(link);
    m_hWatchThread = thread;
    m_dwWatchThreadId = id;
  }
  return true;
}

bool CSmartCard::ConnectCard(int exclusive) {
  const std::wstring last = m_sReaderName;
  return ConnectCard(last, exclusive);
}

void CSmartCard::WipeExchange() {
  SecureWipe(ucResponse, sizeof(ucResponse));
  iResponseLen = 0;
  WipeText(m_sTrace);
}

int CSmartCard::DisConnectCard() {
  // The session ends here, also when the disconnect itself fails.
  WipeExchange();
  RequestWatchStop(false);
  if (HasCard(m_hCard)) {
    // A failed disconnect is this function's own line; the owner keeps the handle then.
    const os::PcscResult r = PCSC_CALL_QUIET(SCardDisconnect, m_hCard, SCARD_UNPOWER_CARD);
    if (!r) {
      DebugF("SCardDisConnect failed.. error code:0x%08x\n", static_cast<unsigned>(r.status));
      m_dwLastError = static_cast<DWORD>(r.status);
      return 0;
    }
    m_handles->card.release();  // disconnected above
    m_hCard = 0;                // never send on a stale (perhaps reused) handle
  }
  JoinWatch();
  return 1;
}

DWORD WINAPI CSmartCard::MyWatchCard(LPVOID parameter) {
  std::unique_ptr<WatchArgs> args(static_cast<WatchArgs*>(parameter));
  detail::ThreadLink& link = *args->link;
  os::PcscApi& pcsc = os::Pcsc();

  SCARD_READERSTATEW rs{};
  rs.szReader = args->reader.c_str();
  rs.dwCurrentState = SCARD_STATE_UNAWARE;

  // The thread's context, held by the link from here on.
  os::ScopedContext own(pcsc);
  if (!own.Establish(SCARD_SCOPE_USER)) return 1;
  const SCARDCONTEXT ctx = own.get();
  if (!link.AdoptContext(own)) return 1;  // stopped before it began: released as it goes
  link.WithOwner([ctx](void* o) { static_cast<CSmartCard*>(o)->hPollingContext = ctx; });
  auto present = [&link](bool value) {
    return link.WithOwner([value](void* o) { static_cast<CSmartCard*>(o)->m_bCardPresent = value; });
  };

  for (;;) {
    rs.dwCurrentState = rs.dwEventState;
    // A failed wait is written below; a cancel is how a stop ends it.
    const LONG rv = PCSC_CALL_QUIET_ON(pcsc, SCardGetStatusChangeW, ctx, INFINITE, &rs, 1).status;
    if (rv == SCARD_E_CANCELLED) {
      link.ReleaseContext();
      link.WithOwner([](void* o) {
        CSmartCard* card = static_cast<CSmartCard*>(o);
        card->m_bCardPresent = false;
        card->hPollingContext = 0;
      });
      Debug(L"MyWatchCard: Thread cancelled!");
      return 0;
    }
    if (rv != SCARD_S_SUCCESS) {
      if (link.Stopping()) break;
      if (!present(false)) break;
      DebugF("Problem in ScardGetStatusChange: error 0x%08x\n", static_cast<unsigned>(rv));
      if (!link.Pause(kRetryPauseMs)) break;
      continue;
    }
    const DWORD state = rs.dwEventState;
    if ((state & SCARD_STATE_EMPTY) != 0) {
      present(false);
      break;
    }
    // Only a card that answers counts: an unplugged reader (UNKNOWN, UNAVAILABLE) or a
    // mute card is not a present card.
    const bool card = (state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_MUTE) == 0;
    if (!present(card) || link.Stopping()) break;
  }
  const LONG rv = link.ReleaseContext(os::PcscLog::kNone);
  if (rv != SCARD_S_SUCCESS) {
    DebugF("MyWatchCard - failed SCardReleaseContext(hPollingContext = 0x%08llX) with 0x%08X\n",
           HandleValue(ctx), static_cast<unsigned>(rv));
  }
  link.WithOwner([](void* o) { static_cast<CSmartCard*>(o)->hPollingContext = kNoContext; });
  return 1;
}

int CSmartCard::Transmit(BYTE* command, int commandLen, BYTE* response, int* responseLen) {
  // Cleared first, so that no status check reads the last command's answer.
  if (responseLen != nullptr) *responseLen = 0;
  if (!HasCard(m_hCard)) return 0;
  if (command == nullptr || commandLen <= 0 || response == nullptr || responseLen == nullptr) {
    m_dwLastError = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
    return 0;
  }
  const SCARD_IO_REQUEST send = {m_dwActiveProtocol, sizeof(SCARD_IO_REQUEST)};
  DWORD received = kResponseBufferSize;
  // A failed exchange is this function's own line.
  const LONG rv = PCSC_CALL_QUIET(SCardTransmit, m_hCard, &send, command,
                                  static_cast<DWORD>(commandLen), nullptr, response, &received)
                      .status;
  if (rv != SCARD_S_SUCCESS) {
    DebugF("SCardTransmit failure; Error: 0x%08x", static_cast<unsigned>(rv));
    m_dwLastError = static_cast<DWORD>(rv);
    return 0;
  }
  received = std::min<DWORD>(received, kResponseBufferSize);
  m_sTrace = detail::FormatW("SCardTransmit (Handle: 0x%08llX): \n", HandleValue(m_hCard));
  const TraceMask mask = SecretsOf(command, commandLen);
  m_sTrace += L"output:\n" + CommandTrace(command, commandLen, mask) + L"\n";
  m_sTrace += L"input: \n" + AnswerTrace(response, static_cast<int>(received), mask) + L"\n\n";
  Debug(m_sTrace);
  if (received < 2) {
    // No status word: nothing to check, and nothing before the buffer to read.
    DebugF("SCardTransmit: answer of %u bytes has no status word\n", static_cast<unsigned>(received));
    m_dwLastError = static_cast<DWORD>(SCARD_F_COMM_ERROR);
    return 0;
  }
  *responseLen = static_cast<int>(received);
  return 1;
}

DWORD CSmartCard::StartTransaction() {
  PCSC_CALL(SCardCancel, m_hContext);
  Sleep(100);
  // A failed begin is this function's own line.
  const LONG rv = PCSC_CALL_QUIET(SCardBeginTransaction, m_hCard).status;
  if (rv != SCARD_S_SUCCESS) Debug(L"SCardBeginTransaction reprorted an error!\n");
  return static_cast<DWORD>(rv);
}

DWORD CSmartCard::EndTransaction() {
  return static_cast<DWORD>(PCSC_CALL(SCardEndTransaction, m_hCard, SCARD_LEAVE_CARD).status);
}

DWORD CSmartCard::GetLastError() { return m_dwLastError; }

bool CSmartCard::DetermineCardType(BYTE* atr, int* atrLen, wchar_t* cardName) {
  if (atr == nullptr || atrLen == nullptr || cardName == nullptr) return false;
  // Both calls write this function's own lines.
  DWORD len = kAtrBuffer;
  LONG rv = PCSC_CALL_QUIET(SCardGetAttrib, m_hCard, SCARD_ATTR_ATR_STRING, atr, &len).status;
  if (rv != SCARD_S_SUCCESS) {
    Debug(L"SCardGetAttrib failed.. Error Code:");
    DebugF("%x", static_cast<unsigned>(rv));
    return false;
  }
  len = std::min(len, kAtrBuffer);
  wchar_t list[kCardListChars] = {};
  DWORD chars = kCardListChars;
  rv = PCSC_CALL_QUIET(SCardListCardsW, m_hContext, atr, nullptr, 0, list, &chars).status;
  if (rv != SCARD_S_SUCCESS) {
    Debug(L"SCardListCards failed.. Error Code:");
    DebugF("%x", static_cast<unsigned>(rv));
    return false;
  }
  *atrLen = static_cast<int>(len);
  const size_t within = std::min<size_t>(chars, kCardListChars);
  size_t n = 0;
  while (n < within && list[n] != L'\0') ++n;
  n = std::min(n, kCardNameChars - 1);
  std::wmemcpy(cardName, list, n);
  cardName[n] = L'\0';
  return true;
}

BYTE CSmartCard::convhex(wchar_t high, wchar_t low) { return HexPairOrZero(high, low); }

BYTE CSmartCard::convhex(char high, char low) {
  return convhex(static_cast<wchar_t>(static_cast<unsigned char>(high)),
                 static_cast<wchar_t>(static_cast<unsigned char>(low)));
}

BYTE CSmartCard::convhex(const char* digits) {
  if (digits == nullptr || digits[0] == '\0') return 0;
  return convhex(digits[0], digits[1]);
}

BYTE CSmartCard::convhex(const wchar_t* digits) {
  if (digits == nullptr || digits[0] == L'\0') return 0;
  return convhex(digits[0], digits[1]);
}

std::wstring CSmartCard::ConBcdToAscii(const BYTE* bytes, int length) {
  if (bytes == nullptr || length < 1 || length > 32767) return L"ConBcdToAscii: Limits Error !";
  return WideHexText(bytes, static_cast<size_t>(length));
}

bool CSmartCard::GetSerialNumber(std::wstring&) { return false; }
bool CSmartCard::VerifyPIN(std::wstring&, BYTE) { return false; }
bool CSmartCard::GenerateRandom(std::wstring&, BYTE) { return false; }

}  // namespace brisco
