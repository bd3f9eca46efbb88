// The exported pcsc-lite functions of the tap (see pcsc_tap.h), declared by pcsc-lite's own
// header; a backend gets the reader records as os/libpcsclite_linux.h gives them (its
// numbers are checked against that header in os/libpcsclite_linux.cpp).
#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "os/pcsc_tap/pcsc_tap.h"

namespace os::tap {

namespace {

// Null means pass through to pcsc-lite. Each exported function loads it once, so a single call
// never mixes two targets, but a later call with the same context or card goes to whatever is
// installed then. Switch only while no handles are open.
std::atomic<Backend*> g_backend{nullptr};
std::mutex g_observerMutex;
// Guarded by g_observerMutex. Shared ownership lets a running notification keep its observer alive
// while another thread replaces it.
std::shared_ptr<TransmitObserver> g_observer;

// pcsc-lite's own function: the next definition after the host's, or, when the linker has
// dropped the host's dependency on pcsc-lite (it defines these names itself, so with
// --as-needed nothing seems to need the library), the one of the library loaded here.
template <class Fn>
Fn Next(const char* name) {
  // RTLD_NEXT searches only the objects after this one. An ordinary lookup could return the tap's
  // own function, which would then call itself without end.
  if (void* f = dlsym(RTLD_NEXT, name)) return reinterpret_cast<Fn>(f);
  // Opened at most once per function type and never closed, so the pointers handed out stay valid.
  // RTLD_LOCAL keeps the library's names out of the global lookup, and a search through the handle
  // does not reach the host's definitions.
  static void* const library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
  return library == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(library, name));
}

// Expands to a cached lookup followed by a return, so it belongs at function level in a function
// that returns a status, after the backend branch. The lookup runs on the first call that gets
// this far, and its result, even null, is kept for the life of the process.
#define NEXT(name) \
  static const auto real = os::tap::Next<decltype(&::name)>(#name); \
  if (real == nullptr) return SCARD_E_NO_SERVICE

// Reports one finished exchange. A failed one is shown with a null response of length 0, because
// the receive buffer then holds nothing meaningful. The pointers are the caller's own buffers, so
// an observer that wants the bytes later must copy them.
void Observe(const unsigned char* send, unsigned long sendLength, const unsigned char* recv,
             unsigned long recvLength, long rv) {
  std::shared_ptr<TransmitObserver> o;
  {
    // The lock covers only the copy of the pointer. The observer runs outside it, so it may call
    // SetTransmitObserver itself, and slow observers do not block each other.
    std::lock_guard<std::mutex> lock(g_observerMutex);
    o = g_observer;
  }
  if (o && *o) (*o)(send, sendLength, rv == SCARD_S_SUCCESS ? recv : nullptr,
                    rv == SCARD_S_SUCCESS ? recvLength : 0, rv);
}

}  // namespace

// The swap is atomic but does not wait for calls already inside the old backend; that one must
// stay alive until they return. The returned pointer lets a caller restore the earlier state.
Backend* SetBackend(Backend* backend) { return g_backend.exchange(backend); }

void SetTransmitObserver(TransmitObserver observer) {
  // An empty function is stored as null, which turns observation off. The allocation happens
  // before the lock is taken.
  auto p = observer ? std::make_shared<TransmitObserver>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> lock(g_observerMutex);
  g_observer = std::move(p);
}

bool Installed() {
  void* found = dlsym(RTLD_DEFAULT, "SCardEstablishContext");
  // The global lookup must find this very function, and the lookup past this object must not give
  // the same address, which would mean that the name resolves to another library's definition.
  // Finding nothing further on still counts as installed.
  return found == reinterpret_cast<void*>(&::SCardEstablishContext) &&
         dlsym(RTLD_NEXT, "SCardEstablishContext") != found;
}

}  // namespace os::tap

using os::tap::g_backend;

extern "C" {

LONG SCardEstablishContext(DWORD dwScope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT phContext) {
  if (auto* b = g_backend.load()) {
    // Checked here because backends write through the pointer unconditionally. The two reserved
    // arguments have no place in the Backend interface and are dropped.
    if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
    long c = 0;
    long rv = b->EstablishContext(dwScope, &c);
    *phContext = c;
    return rv;
  }
  NEXT(SCardEstablishContext);
  return real(dwScope, r1, r2, phContext);
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  if (auto* b = g_backend.load()) return b->ReleaseContext(hContext);
  NEXT(SCardReleaseContext);
  return real(hContext);
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
  if (auto* b = g_backend.load()) return b->IsValidContext(hContext);
  NEXT(SCardIsValidContext);
  return real(hContext);
}

LONG SCardCancel(SCARDCONTEXT hContext) {
  if (auto* b = g_backend.load()) return b->Cancel(hContext);
  NEXT(SCardCancel);
  return real(hContext);
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                      LPDWORD pcchReaders) {
  if (auto* b = g_backend.load()) {
    // The length is both input and output for a backend, so it is required; a null mszReaders is
    // allowed and asks for the size.
    if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
    return b->ListReaders(hContext, mszGroups, mszReaders, pcchReaders);
  }
  NEXT(SCardListReaders);
  return real(hContext, mszGroups, mszReaders, pcchReaders);
}

LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  // The block goes to whichever side is installed now, not to the one that allocated it, so free
  // such buffers before switching backends.
  if (auto* b = g_backend.load()) return b->FreeMemory(hContext, pvMem);
  NEXT(SCardFreeMemory);
  return real(hContext, pvMem);
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout,
                          SCARD_READERSTATE* rgReaderStates, DWORD cReaders) {
  if (auto* b = g_backend.load()) {
    // Bound of the stack array below: 64 readers are accepted, 65 are refused before anything is
    // copied.
    if (cReaders > 64) return SCARD_E_INVALID_VALUE;
    os::lite::ReaderState local[64];
    // The two record types are separate, so they are copied field by field. The name and user data
    // are passed as pointers and must stay valid throughout the wait.
    for (DWORD i = 0; i < cReaders; ++i) {
      local[i].reader = rgReaderStates[i].szReader;
      local[i].userData = rgReaderStates[i].pvUserData;
      local[i].currentState = rgReaderStates[i].dwCurrentState;
      local[i].eventState = rgReaderStates[i].dwEventState;
      local[i].atrLength = rgReaderStates[i].cbAtr;
      std::memcpy(local[i].atr, rgReaderStates[i].rgbAtr, MAX_ATR_SIZE);
    }
    long rv = b->GetStatusChange(hContext, dwTimeout, local, cReaders);
    // Just the event state and the ATR are results; name, user data and current state stay as the
    // caller set them. This happens on failure and timeout as well.
    for (DWORD i = 0; i < cReaders; ++i) {
      rgReaderStates[i].dwEventState = local[i].eventState;
      rgReaderStates[i].cbAtr = local[i].atrLength;
      std::memcpy(rgReaderStates[i].rgbAtr, local[i].atr, MAX_ATR_SIZE);
    }
    return rv;
  }
  NEXT(SCardGetStatusChange);
  return real(hContext, dwTimeout, rgReaderStates, cReaders);
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  if (auto* b = g_backend.load()) {
    if (phCard == nullptr || pdwActiveProtocol == nullptr || szReader == nullptr) {
      return SCARD_E_INVALID_PARAMETER;
    }
    long h = 0;
    unsigned long active = 0;
    long rv = b->Connect(hContext, szReader, dwShareMode, dwPreferredProtocols, &h, &active);
    *phCard = h;
    *pdwActiveProtocol = active;
    return rv;
  }
  NEXT(SCardConnect);
  return real(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                    DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
  if (auto* b = g_backend.load()) {
    // A backend always gets a valid address, so the caller may pass null when the protocol does
    // not interest it.
    unsigned long active = 0;
    long rv = b->Reconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, &active);
    if (pdwActiveProtocol != nullptr) *pdwActiveProtocol = active;
    return rv;
  }
  NEXT(SCardReconnect);
  return real(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, pdwActiveProtocol);
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  if (auto* b = g_backend.load()) return b->Disconnect(hCard, dwDisposition);
  NEXT(SCardDisconnect);
  return real(hCard, dwDisposition);
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  if (auto* b = g_backend.load()) return b->BeginTransaction(hCard);
  NEXT(SCardBeginTransaction);
  return real(hCard);
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  if (auto* b = g_backend.load()) return b->EndTransaction(hCard, dwDisposition);
  NEXT(SCardEndTransaction);
  return real(hCard, dwDisposition);
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  if (auto* b = g_backend.load()) {
    // Locals stand in for the optional outputs, since a backend writes state, protocol and ATR
    // without checking. The name length alone is passed as null when absent, which tells the
    // backend to skip the names.
    unsigned long namesLength = pcchReaderLen != nullptr ? *pcchReaderLen : 0;
    unsigned long state = 0;
    unsigned long protocol = 0;
    unsigned char atr[MAX_ATR_SIZE] = {};
    unsigned long atrLength = MAX_ATR_SIZE;
    long rv = b->Status(hCard, szReaderName, pcchReaderLen != nullptr ? &namesLength : nullptr,
                        &state, &protocol, atr, &atrLength);
    // Stored before the status is tested: on SCARD_E_INSUFFICIENT_BUFFER it carries the size
    // needed for a retry.
    if (pcchReaderLen != nullptr) *pcchReaderLen = namesLength;
    if (rv != SCARD_S_SUCCESS) return rv;
    if (pdwState != nullptr) *pdwState = state;
    if (pdwProtocol != nullptr) *pdwProtocol = protocol;
    if (pcbAtrLen != nullptr) {
      // With room for 10 bytes and an ATR of 20, the caller gets the length 20 and an error, with
      // state and protocol already filled in. A null pbAtr just asks for the length.
      if (pbAtr != nullptr && *pcbAtrLen < atrLength) {
        *pcbAtrLen = atrLength;
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      if (pbAtr != nullptr) std::memcpy(pbAtr, atr, atrLength);
      *pcbAtrLen = atrLength;
    }
    return rv;
  }
  NEXT(SCardStatus);
  return real(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
  // Both paths set rv and meet at Observe instead of returning directly, so an exchange is
  // reported whether a backend or pcsc-lite served it. The early returns for bad arguments or a
  // missing library are not reported, as no APDU was sent.
  LONG rv;
  if (auto* b = g_backend.load()) {
    if (pioSendPci == nullptr || pcbRecvLength == nullptr) return SCARD_E_INVALID_PARAMETER;
    unsigned long recvProtocol = 0;
    // Capacity on the way in, response length on the way out. It must be stored in *pcbRecvLength
    // before Observe, which takes the length from there.
    unsigned long length = *pcbRecvLength;
    rv = b->Transmit(hCard, pioSendPci->dwProtocol, pbSendBuffer, cbSendLength,
                     pioRecvPci != nullptr ? &recvProtocol : nullptr, pbRecvBuffer, &length);
    *pcbRecvLength = length;
    if (pioRecvPci != nullptr) pioRecvPci->dwProtocol = recvProtocol;
  } else {
    static const auto real = os::tap::Next<decltype(&::SCardTransmit)>("SCardTransmit");
    if (real == nullptr) return SCARD_E_NO_SERVICE;
    rv = real(hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci, pbRecvBuffer,
              pcbRecvLength);
  }
  // Runs on the transmitting thread before the caller gets its answer, so a slow observer delays
  // the exchange. The null check serves the pass-through path, where the pointer was not tested.
  os::tap::Observe(pbSendBuffer, cbSendLength, pbRecvBuffer,
                        pcbRecvLength != nullptr ? *pcbRecvLength : 0, rv);
  return rv;
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  if (auto* b = g_backend.load()) {
    if (pcbAttrLen == nullptr) return SCARD_E_INVALID_PARAMETER;
    // Written back even on failure, so a length reported along with an error reaches the caller.
    unsigned long length = *pcbAttrLen;
    long rv = b->GetAttrib(hCard, dwAttrId, pbAttr, &length);
    *pcbAttrLen = length;
    return rv;
  }
  NEXT(SCardGetAttrib);
  return real(hCard, dwAttrId, pbAttr, pcbAttrLen);
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer,
                  DWORD cbSendLength, LPVOID pbRecvBuffer, DWORD cbRecvLength,
                  LPDWORD lpBytesReturned) {
  if (auto* b = g_backend.load()) {
    // Starts at 0 and is filled through a local, so lpBytesReturned may be null here.
    unsigned long returned = 0;
    long rv = b->Control(hCard, dwControlCode, pbSendBuffer, cbSendLength, pbRecvBuffer,
                         cbRecvLength, &returned);
    if (lpBytesReturned != nullptr) *lpBytesReturned = returned;
    return rv;
  }
  NEXT(SCardControl);
  return real(hCard, dwControlCode, pbSendBuffer, cbSendLength, pbRecvBuffer, cbRecvLength,
              lpBytesReturned);
}

}  // extern "C"
