// os::PcscApi over pcsc-lite. WinSCard's wide calls, 32-bit types and layouts on our side;
// pcsc-lite's UTF-8 strings, 64-bit DWORD/LONG, its own SCARD_READERSTATE and
// SCARD_IO_REQUEST layouts, protocol bits, card-state bits and control-code form on the
// other (os/libpcsclite_linux.h). Every value crosses the boundary through a conversion
// of os/pcsclite_convert_linux.h. pcsc-lite has no smart-card database: SCardListCardsW
// and SCardLocateCardsW are answered from the card database file (os/card_database.h).
#include "os/pcsclite_backend_linux.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "os/card_database.h"
#include "os/debug_output.h"
#include "os/libpcsclite_linux.h"
#include "os/nothrow.h"
#include "os/pcsclite_convert_linux.h"

namespace os {

namespace {

using pcsclite::CardStateFromLite;
using pcsclite::ControlCodeToLite;
using pcsclite::ProtocolFromLite;
using pcsclite::ProtocolsToLite;
using pcsclite::ReaderNameToLite;
using pcsclite::TimeoutToLite;
using pcsclite::WideMultiString;

LONG FromLite(long rv) { return pcsclite::StatusFromLite(rv); }
long ToLite(ULONG_PTR handle) { return pcsclite::HandleToLite(handle); }
ULONG_PTR FromLiteHandle(long handle) { return pcsclite::HandleFromLite(handle); }

std::wstring WideMultiString(const std::vector<std::wstring>& names) {
  std::wstring out;
  for (const auto& n : names) {
    out += n;
    out += L'\0';
  }
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

std::vector<std::wstring> SplitMultiString(LPCWSTR ms) {
  std::vector<std::wstring> out;
  while (*ms != L'\0') {
    std::wstring s(ms);
    ms += s.size() + 1;
    out.push_back(std::move(s));
  }
  return out;
}

// --- the implementation ----------------------------------------------------------------

// A status-change wait that includes the plug-and-play pseudo-reader is passed to
// pcsc-lite in bounded calls (see SCardGetStatusChangeW): the first one short, so that a
// reader added just before the wait was registered is seen soon, the others long, so that
// an idle watcher wakes about once a minute (pcsc-lite's own client renews an endless
// wait with the daemon every 60 s as well).
constexpr DWORD kPnPFirstSliceMs = 2000;
constexpr DWORD kPnPSliceMs = 60000;

class PcscLite final : public PcscApi {
 public:
  explicit PcscLite(std::string databasePath) : databasePath_(std::move(databasePath)) {}
  ~PcscLite() override {
    for (const void* p : allocations_) std::free(const_cast<void*>(p));
  }
  PcscLite(const PcscLite&) = delete;
  PcscLite& operator=(const PcscLite&) = delete;

  LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID,
                             LPSCARDCONTEXT phContext) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
      long ctx = 0;
      const LONG rv = FromLite(lite::EstablishContext(dwScope, &ctx));
      *phContext = rv == SCARD_S_SUCCESS ? FromLiteHandle(ctx) : 0;
      return rv;
    });
  }

  LONG SCardReleaseContext(SCARDCONTEXT hContext) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      return FromLite(lite::ReleaseContext(ToLite(hContext)));
    });
  }


  LONG SCardCancel(SCARDCONTEXT hContext) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      return FromLite(lite::Cancel(ToLite(hContext)));
    });
  }

  LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (pvMem == nullptr) return SCARD_S_SUCCESS;
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = allocations_.find(pvMem);
      if (it == allocations_.end()) return SCARD_E_INVALID_PARAMETER;
      allocations_.erase(it);
      std::free(const_cast<void*>(pvMem));
      return SCARD_S_SUCCESS;
    });
  }

  LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders,
                         LPDWORD pcchReaders) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
      // The list of groups ends at its empty name.
      const std::string groups =
          mszGroups != nullptr ? pcsclite::LiteMultiString(mszGroups, SIZE_MAX) : std::string();
      char* list = nullptr;
      unsigned long len = 0;
      const long rv = lite::ListReaders(ToLite(hContext), mszGroups ? groups.data() : nullptr,
                                        &list, &len);
      if (FromLite(rv) != SCARD_S_SUCCESS) return FromLite(rv);
      const std::wstring wide = WideMultiString(list, len);
      lite::FreeMemory(ToLite(hContext), list);
      return Deliver(wide.data(), wide.size(), mszReaders, pcchReaders);
    });
  }

  LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                             LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (cReaders != 0 && rgReaderStates == nullptr) return SCARD_E_INVALID_PARAMETER;
      std::vector<std::string> names(cReaders);
      std::vector<lite::ReaderState> states(cReaders);
      for (DWORD i = 0; i < cReaders; ++i) {
        if (rgReaderStates[i].szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
        names[i] = ReaderNameToLite(rgReaderStates[i].szReader);
      }
      for (DWORD i = 0; i < cReaders; ++i) ToLiteState(rgReaderStates[i], names[i], &states[i]);

      // The plug-and-play pseudo-reader: WinSCard keeps the number of readers in the upper
      // word of its event state and returns at once when the caller's dwCurrentState holds
      // another number; pcsc-lite 1.9 only wakes when the list changes during the call.
      // The count is taken here and the pseudo-reader's record completed after the call.
      std::vector<DWORD> pnp;
      for (DWORD i = 0; i < cReaders; ++i) {
        if (std::wcscmp(rgReaderStates[i].szReader, kPnPNotification) == 0) pnp.push_back(i);
      }
      DWORD count = 0;
      bool differs = false;
      if (!pnp.empty()) {
        const LONG rc = ReaderCount(hContext, &count);
        if (rc != SCARD_S_SUCCESS) return rc;
        for (DWORD i : pnp) differs = differs || (rgReaderStates[i].dwCurrentState >> 16) != count;
      }
      LONG rv = SCARD_S_SUCCESS;
      if (differs) {
        // Nothing to wait for: the other records get their present state.
        std::vector<lite::ReaderState> others;
        std::vector<DWORD> index;
        for (DWORD i = 0; i < cReaders; ++i) {
          if (std::find(pnp.begin(), pnp.end(), i) != pnp.end()) continue;
          others.push_back(states[i]);
          index.push_back(i);
        }
        if (!others.empty()) {
          rv = FromLite(lite::GetStatusChange(ToLite(hContext), 0, others.data(),
                                              static_cast<unsigned long>(others.size())));
          if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) return rv;
          for (size_t j = 0; j < index.size(); ++j) states[index[j]] = others[j];
        }
        rv = SCARD_S_SUCCESS;
      } else if (pnp.empty()) {
        rv = FromLite(lite::GetStatusChange(ToLite(hContext), TimeoutToLite(dwTimeout),
                                            states.data(), cReaders));
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) return rv;
      } else {
        // The caller's count matches the list: wait. pcsc-lite 1.9 does not read the count
        // in the pseudo-reader's current state; it takes its own when the call registers
        // with the daemon and wakes for a reader added or removed after that. A reader
        // removed between the listing above and that registration is seen at once (the
        // caller names it, and pcsc-lite reports it unknown); one added in that gap (a few
        // microseconds) is not seen by that call. So the call is bounded, and the readers
        // are listed once more after it: the first call, 2 s, catches a reader added in
        // the gap of the wait's start; the later ones are a minute long, their own gaps
        // as short, and an idle wait costs one wake-up a minute.
        const auto start = std::chrono::steady_clock::now();
        DWORD bound = kPnPFirstSliceMs;
        for (;;) {
          DWORD slice = bound;
          if (dwTimeout != INFINITE) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            const DWORD left = spent >= dwTimeout ? 0 : dwTimeout - static_cast<DWORD>(spent);
            slice = std::min(slice, left);
          }
          rv = FromLite(lite::GetStatusChange(ToLite(hContext), slice, states.data(), cReaders));
          if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) return rv;
          DWORD now = 0;
          if (ReaderCount(hContext, &now) != SCARD_S_SUCCESS) now = 0;
          const bool countChanged = now != count;
          count = now;
          if (rv == SCARD_S_SUCCESS || countChanged) {
            rv = SCARD_S_SUCCESS;
            break;
          }
          if (slice == 0 || (dwTimeout != INFINITE && slice < bound)) break;  // timed out
          bound = kPnPSliceMs;
        }
      }
      for (DWORD i = 0; i < cReaders; ++i) FromLiteState(states[i], &rgReaderStates[i]);
      for (DWORD i : pnp) {
        SCARD_READERSTATEW& rs = rgReaderStates[i];
        const bool changed = (rs.dwCurrentState >> 16) != count;
        rs.dwEventState = (count << 16) | (changed ? SCARD_STATE_CHANGED : 0);
        rs.cbAtr = 0;
      }
      return rv;
    });
  }

  LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                     DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                     LPDWORD pdwActiveProtocol) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
      }
      unsigned long protocols = 0;
      if (!ProtocolsToLite(dwPreferredProtocols, &protocols)) return SCARD_E_INVALID_VALUE;
      long card = 0;
      unsigned long active = 0;
      const LONG rv = FromLite(lite::Connect(ToLite(hContext), ReaderNameToLite(szReader).c_str(),
                                             dwShareMode, protocols, &card, &active));
      if (rv == SCARD_S_SUCCESS) {
        *phCard = FromLiteHandle(card);
        *pdwActiveProtocol = ProtocolFromLite(active);
      }
      return rv;
    });
  }

  LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                      DWORD dwInitialization, LPDWORD pdwActiveProtocol) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      unsigned long protocols = 0;
      if (!ProtocolsToLite(dwPreferredProtocols, &protocols)) return SCARD_E_INVALID_VALUE;
      unsigned long active = 0;
      const LONG rv = FromLite(
          lite::Reconnect(ToLite(hCard), dwShareMode, protocols, dwInitialization, &active));
      if (rv == SCARD_S_SUCCESS && pdwActiveProtocol != nullptr) {
        *pdwActiveProtocol = ProtocolFromLite(active);
      }
      return rv;
    });
  }

  LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      return FromLite(lite::Disconnect(ToLite(hCard), dwDisposition));
    });
  }

  LONG SCardBeginTransaction(SCARDHANDLE hCard) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      return FromLite(lite::BeginTransaction(ToLite(hCard)));
    });
  }

  LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      return FromLite(lite::EndTransaction(ToLite(hCard), dwDisposition));
    });
  }

  LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen,
                    LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                    LPDWORD pcbAtrLen) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      StatusResult st;
      const LONG rv = Status(hCard, &st);
      if (rv != SCARD_S_SUCCESS) return rv;
      if (pdwState != nullptr) *pdwState = st.state;
      if (pdwProtocol != nullptr) *pdwProtocol = st.protocol;
      // Both buffers are checked before either is filled, so that a too-small second buffer
      // does not leave an allocated first one behind.
      const bool namesTooSmall = pcchReaderLen != nullptr && mszReaderNames != nullptr &&
                                 *pcchReaderLen != SCARD_AUTOALLOCATE &&
                                 *pcchReaderLen < st.names.size();
      const bool atrTooSmall = pcbAtrLen != nullptr && pbAtr != nullptr &&
                               *pcbAtrLen != SCARD_AUTOALLOCATE && *pcbAtrLen < st.atr.size();
      if (namesTooSmall || atrTooSmall) {
        if (pcchReaderLen != nullptr) *pcchReaderLen = static_cast<DWORD>(st.names.size());
        if (pcbAtrLen != nullptr) *pcbAtrLen = static_cast<DWORD>(st.atr.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      if (pcchReaderLen != nullptr) {
        const LONG r = Deliver(st.names.data(), st.names.size(), mszReaderNames, pcchReaderLen);
        if (r != SCARD_S_SUCCESS) return r;
      }
      if (pcbAtrLen != nullptr) {
        const LONG r = Deliver(st.atr.data(), st.atr.size(), pbAtr, pcbAtrLen);
        if (r != SCARD_S_SUCCESS) return r;
      }
      return SCARD_S_SUCCESS;
    });
  }

  LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                     LPCBYTE pbSendBuffer, DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci,
                     LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (pioSendPci == nullptr || pbSendBuffer == nullptr || pbRecvBuffer == nullptr ||
          pcbRecvLength == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
      }
      unsigned long protocol = 0;
      if (!ProtocolsToLite(pioSendPci->dwProtocol, &protocol)) return SCARD_E_INVALID_VALUE;
      unsigned long recvLength = *pcbRecvLength;
      const LONG rv = FromLite(lite::Transmit(ToLite(hCard), protocol, pbSendBuffer,
                                              cbSendLength, nullptr, pbRecvBuffer, &recvLength));
      // Every T=0 and T=1 answer ends in a status word (ISO 7816-4, 5.1.3). pcsc-lite
      // reports success with fewer bytes when the reader's driver dies in the middle of a
      // command: that is a failed exchange, not an answer.
      if (rv == SCARD_S_SUCCESS && recvLength < 2 &&
          (pioSendPci->dwProtocol & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) != 0) {
        *pcbRecvLength = 0;
        return SCARD_F_COMM_ERROR;
      }
      if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INSUFFICIENT_BUFFER) {
        *pcbRecvLength = static_cast<DWORD>(recvLength);
      }
      // The receive header names the protocol of the exchange. pcsc-lite fills it from
      // what the driver reports, which some drivers leave at T=0; the exchange used the
      // send header's protocol.
      if (rv == SCARD_S_SUCCESS && pioRecvPci != nullptr) {
        pioRecvPci->dwProtocol = pioSendPci->dwProtocol;
        pioRecvPci->cbPciLength = sizeof(SCARD_IO_REQUEST);
      }
      return rv;
    });
  }

  LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr,
                      LPDWORD pcbAttrLen) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (pcbAttrLen == nullptr) return SCARD_E_INVALID_PARAMETER;
      std::vector<BYTE> value;
      const LONG rv = ReadAttribute(hCard, dwAttrId, &value);
      if (rv != SCARD_S_SUCCESS) return rv;
      return Deliver(value.data(), value.size(), pbAttr, pcbAttrLen);
    });
  }

  LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer,
                    DWORD cbInBufferSize, LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                    LPDWORD lpBytesReturned) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (lpBytesReturned == nullptr) return SCARD_E_INVALID_PARAMETER;
      unsigned long returned = 0;
      const LONG rv = FromLite(lite::Control(ToLite(hCard), ControlCodeToLite(dwControlCode),
                                             lpInBuffer, cbInBufferSize, lpOutBuffer,
                                             cbOutBufferSize, &returned));
      *lpBytesReturned = rv == SCARD_S_SUCCESS ? static_cast<DWORD>(returned) : 0;
      return rv;
    });
  }

  LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, const GUID* rgquidInterfaces,
                       DWORD cguidInterfaceCount, LPWSTR mszCards,
                       LPDWORD pcchCards) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (pcchCards == nullptr) return SCARD_E_INVALID_PARAMETER;
      if (hContext != 0) {
        const LONG valid = FromLite(lite::IsValidContext(ToLite(hContext)));
        if (valid != SCARD_S_SUCCESS) return valid;
      }
      std::vector<std::wstring> names;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const LONG rv = LoadDatabase();
        if (rv != SCARD_S_SUCCESS) return rv;
        if (pbAtr == nullptr) {
          names = database_.Names();
        } else if (const size_t len = AtrLength(pbAtr, SCARD_ATR_LENGTH); len != 0) {
          // WinSCard takes the ATR without its length: it is measured from its structure.
          names = database_.Match(pbAtr, len);
        }
      }
      // The database records no interfaces, so no card supports a requested one.
      if (rgquidInterfaces != nullptr && cguidInterfaceCount != 0) names.clear();
      const std::wstring ms = WideMultiString(names);
      return Deliver(ms.data(), ms.size(), mszCards, pcchCards);
    });
  }

  LONG SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards,
                         LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) override {
    return NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
      if (mszCards == nullptr || (cReaders != 0 && rgReaderStates == nullptr)) {
        return SCARD_E_INVALID_PARAMETER;
      }
      const std::vector<std::wstring> cards = SplitMultiString(mszCards);
      CardDatabase db;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const LONG rv = LoadDatabase();
        if (rv != SCARD_S_SUCCESS) return rv;
        db = database_;
      }
      const std::vector<std::wstring> known = db.Names();
      for (const auto& c : cards) {
        bool found = false;
        for (const auto& k : known) found = found || k == c;
        if (!found) return SCARD_E_UNKNOWN_CARD;
      }
      // The readers' present state, as a status query from "unaware" reports it; the
      // plug-and-play pseudo-reader is no reader and is left as it is.
      std::vector<DWORD> index;
      std::vector<std::string> names;
      for (DWORD i = 0; i < cReaders; ++i) {
        if (rgReaderStates[i].szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
        if (std::wcscmp(rgReaderStates[i].szReader, kPnPNotification) == 0) continue;
        index.push_back(i);
        names.push_back(ReaderNameToLite(rgReaderStates[i].szReader));
      }
      std::vector<lite::ReaderState> states(index.size());
      for (size_t j = 0; j < index.size(); ++j) {
        SCARD_READERSTATEW unaware = rgReaderStates[index[j]];
        unaware.dwCurrentState = SCARD_STATE_UNAWARE;
        ToLiteState(unaware, names[j], &states[j]);
      }
      if (!states.empty()) {
        const LONG rv = FromLite(lite::GetStatusChange(ToLite(hContext), 0, states.data(),
                                                       static_cast<unsigned long>(states.size())));
        if (rv != SCARD_S_SUCCESS) return rv;
      }
      for (size_t j = 0; j < index.size(); ++j) {
        SCARD_READERSTATEW& rs = rgReaderStates[index[j]];
        FromLiteState(states[j], &rs);
        DWORD event = rs.dwEventState & ~(SCARD_STATE_CHANGED | SCARD_STATE_ATRMATCH);
        if ((event & SCARD_STATE_PRESENT) != 0) {
          for (const auto& c : cards) {
            if (db.Matches(c, rs.rgbAtr, rs.cbAtr)) event |= SCARD_STATE_ATRMATCH;
          }
        }
        if ((event & 0xFFFFu) != (rs.dwCurrentState & 0xFFFFu & ~SCARD_STATE_CHANGED)) {
          event |= SCARD_STATE_CHANGED;
        }
        rs.dwEventState = event;
      }
      return SCARD_S_SUCCESS;
    });
  }

 private:
  struct StatusResult {
    std::wstring names;
    DWORD state = SCARD_UNKNOWN;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    std::vector<BYTE> atr;
  };

  static void ToLiteState(const SCARD_READERSTATEW& in, const std::string& name,
                          lite::ReaderState* out) {
    *out = {};
    out->reader = name.c_str();
    out->userData = in.pvUserData;
    out->currentState = in.dwCurrentState;
    out->eventState = in.dwEventState;
    out->atrLength = in.cbAtr <= lite::kMaxAtr ? in.cbAtr : lite::kMaxAtr;
    std::memcpy(out->atr, in.rgbAtr, out->atrLength);
  }

  static void FromLiteState(const lite::ReaderState& in, SCARD_READERSTATEW* out) {
    out->dwEventState = static_cast<DWORD>(in.eventState);
    const size_t len = in.atrLength <= lite::kMaxAtr ? in.atrLength : lite::kMaxAtr;
    std::memset(out->rgbAtr, 0, sizeof(out->rgbAtr));
    std::memcpy(out->rgbAtr, in.atr, len);
    out->cbAtr = static_cast<DWORD>(len);
  }

  // The number of readers now (0 when there is none).
  static LONG ReaderCount(SCARDCONTEXT hContext, DWORD* count) {
    char* list = nullptr;
    unsigned long len = 0;
    const LONG rv = FromLite(lite::ListReaders(ToLite(hContext), nullptr, &list, &len));
    *count = 0;
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
    if (rv != SCARD_S_SUCCESS) return rv;
    for (unsigned long i = 0; i < len && list[i] != '\0'; i += std::strlen(list + i) + 1) ++*count;
    lite::FreeMemory(ToLite(hContext), list);
    return SCARD_S_SUCCESS;
  }

  LONG Status(SCARDHANDLE hCard, StatusResult* out) {
    // A reader's name has at most kMaxReaderName bytes; the room is generous.
    char names[4 * lite::kMaxReaderName] = {};
    unsigned long namesLength = sizeof(names);
    unsigned long state = 0;
    unsigned long protocol = 0;
    unsigned char atr[lite::kMaxAtr] = {};
    unsigned long atrLength = 0;
    const LONG rv = FromLite(lite::Status(ToLite(hCard), names, &namesLength, &state,
                                          &protocol, atr, &atrLength));
    if (rv != SCARD_S_SUCCESS) return rv;
    out->names = WideMultiString(names, namesLength);
    // A card handle's status names one reader: keep its one name and the terminators.
    out->names.resize(std::wcslen(out->names.c_str()) + 2, L'\0');
    out->state = CardStateFromLite(state, protocol);
    out->protocol = ProtocolFromLite(protocol);
    out->atr.assign(atr, atr + atrLength);
    return SCARD_S_SUCCESS;
  }

  LONG ReadAttribute(SCARDHANDLE hCard, DWORD id, std::vector<BYTE>* value) {
    if (id == SCARD_ATTR_DEVICE_FRIENDLY_NAME_W) {
      // pcsc-lite knows only narrow names; the reader's own name, in wide characters.
      StatusResult st;
      const LONG rv = Status(hCard, &st);
      if (rv != SCARD_S_SUCCESS) return rv;
      const size_t chars = std::wcslen(st.names.c_str()) + 1;
      const auto* bytes = reinterpret_cast<const BYTE*>(st.names.data());
      value->assign(bytes, bytes + chars * sizeof(wchar_t));
      return SCARD_S_SUCCESS;
    }
    unsigned char buffer[lite::kMaxAttribute];
    unsigned long length = sizeof(buffer);
    const LONG rv = FromLite(lite::GetAttrib(ToLite(hCard), id, buffer, &length));
    if (rv == SCARD_S_SUCCESS && length != 0) {
      value->assign(buffer, buffer + (length <= sizeof(buffer) ? length : sizeof(buffer)));
      return SCARD_S_SUCCESS;
    }
    if (id != SCARD_ATTR_ATR_STRING) return rv;
    // Some pcsc-lite drivers do not answer the ATR attribute; the reader's status has it.
    StatusResult st;
    const LONG status = Status(hCard, &st);
    if (status != SCARD_S_SUCCESS) return status;
    if (st.atr.empty()) return rv != SCARD_S_SUCCESS ? rv : SCARD_E_NO_SMARTCARD;
    *value = std::move(st.atr);
    return SCARD_S_SUCCESS;
  }

  // Hands count elements to the caller in WinSCard's manner: a null buffer asks for the
  // length; SCARD_AUTOALLOCATE makes buffer a pointer that receives memory for
  // SCardFreeMemory; otherwise the buffer must be large enough.
  template <typename T>
  LONG Deliver(const T* data, size_t count, T* buffer, LPDWORD length) {
    if (count > 0xFFFFFFFEu) return SCARD_E_NO_MEMORY;
    const auto n = static_cast<DWORD>(count);
    if (*length == SCARD_AUTOALLOCATE) {
      if (buffer == nullptr) return SCARD_E_INVALID_PARAMETER;
      void* memory = std::malloc(count * sizeof(T) + 1);
      if (memory == nullptr) return SCARD_E_NO_MEMORY;
      if (count != 0) std::memcpy(memory, data, count * sizeof(T));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        allocations_.insert(memory);
      }
      *reinterpret_cast<T**>(buffer) = static_cast<T*>(memory);
      *length = n;
      return SCARD_S_SUCCESS;
    }
    if (buffer == nullptr) {
      *length = n;
      return SCARD_S_SUCCESS;
    }
    if (*length < n) {
      *length = n;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (count != 0) std::memcpy(buffer, data, count * sizeof(T));
    *length = n;
    return SCARD_S_SUCCESS;
  }

  // Reads the database file at its first use; a failure is reported (and retried at the
  // next call), a success kept. Called with mutex_ held.
  LONG LoadDatabase() {
    if (databaseLoaded_) return SCARD_S_SUCCESS;
    std::string error;
    CardDatabase db;
    if (!db.LoadFile(databasePath_, &error)) {
      struct stat st {};
      const bool exists = ::stat(databasePath_.c_str(), &st) == 0;
      const std::string text =
          "PC/SC: card database \"" + databasePath_ + "\" not loaded: " + error + "\n";
      OutputDebugStringA(text.c_str());
      return exists ? SCARD_F_INTERNAL_ERROR : SCARD_E_FILE_NOT_FOUND;
    }
    database_ = std::move(db);
    databaseLoaded_ = true;
    return SCARD_S_SUCCESS;
  }

  const std::string databasePath_;
  std::mutex mutex_;
  std::unordered_set<const void*> allocations_;
  CardDatabase database_;
  bool databaseLoaded_ = false;
};

}  // namespace

std::unique_ptr<PcscApi> MakePcscLite(const std::string& cardDatabasePath) {
  return std::make_unique<PcscLite>(cardDatabasePath);
}

PcscApi& PlatformPcsc() {
  // Never destroyed: other static objects may still call PC/SC while the process ends.
  static PcscApi* const instance = new PcscLite(CardDatabasePath());
  return *instance;
}

}  // namespace os
