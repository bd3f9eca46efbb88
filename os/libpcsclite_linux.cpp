// The one translation unit that includes pcsc-lite's headers: forwards the calls of
// os/libpcsclite_linux.h to libpcsclite. No WinSCard type of ours is visible here.
#include "os/libpcsclite_linux.h"

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#include <cstring>

namespace os::lite {

static_assert(kProtocolT0 == SCARD_PROTOCOL_T0 && kProtocolT1 == SCARD_PROTOCOL_T1 &&
              kProtocolRaw == SCARD_PROTOCOL_RAW && kProtocolT15 == SCARD_PROTOCOL_T15);
static_assert(kStateUnknown == SCARD_UNKNOWN && kStateAbsent == SCARD_ABSENT &&
              kStatePresent == SCARD_PRESENT && kStateSwallowed == SCARD_SWALLOWED &&
              kStatePowered == SCARD_POWERED && kStateNegotiable == SCARD_NEGOTIABLE &&
              kStateSpecific == SCARD_SPECIFIC);
static_assert(kMaxAtr == MAX_ATR_SIZE && kMaxAttribute == MAX_BUFFER_SIZE &&
              kMaxReaderName == MAX_READERNAME);
static_assert(kInfinite == INFINITE && kAutoAllocate == SCARD_AUTOALLOCATE);
static_assert(kControlBase == SCARD_CTL_CODE(0));
static_assert(sizeof(::LONG) == sizeof(long) && sizeof(::DWORD) == sizeof(unsigned long));

long EstablishContext(unsigned long scope, long* context) {
  SCARDCONTEXT c = 0;
  long rv = ::SCardEstablishContext(scope, nullptr, nullptr, &c);
  *context = c;
  return rv;
}

long ReleaseContext(long context) { return ::SCardReleaseContext(context); }
long IsValidContext(long context) { return ::SCardIsValidContext(context); }
long Cancel(long context) { return ::SCardCancel(context); }

long ListReaders(long context, const char* groups, char** readers, unsigned long* length) {
  char* buffer = nullptr;
  DWORD len = SCARD_AUTOALLOCATE;
  long rv = ::SCardListReaders(context, groups, reinterpret_cast<char*>(&buffer), &len);
  *readers = rv == SCARD_S_SUCCESS ? buffer : nullptr;
  *length = rv == SCARD_S_SUCCESS ? len : 0;
  return rv;
}

long FreeMemory(long context, const void* memory) {
  return ::SCardFreeMemory(context, memory);
}

long GetStatusChange(long context, unsigned long timeout, ReaderState* states,
                     unsigned long count) {
  // pcsc-lite accepts at most PCSCLITE_MAX_READERS_CONTEXTS records; more are refused
  // there with SCARD_E_INVALID_VALUE. The copy is sized by the caller's count.
  SCARD_READERSTATE local[64];
  if (count > sizeof(local) / sizeof(local[0])) return SCARD_E_INVALID_VALUE;
  for (unsigned long i = 0; i < count; ++i) {
    local[i] = {};
    local[i].szReader = states[i].reader;
    local[i].pvUserData = states[i].userData;
    local[i].dwCurrentState = states[i].currentState;
    local[i].dwEventState = states[i].eventState;
    local[i].cbAtr = states[i].atrLength <= MAX_ATR_SIZE ? states[i].atrLength : MAX_ATR_SIZE;
    std::memcpy(local[i].rgbAtr, states[i].atr, MAX_ATR_SIZE);
  }
  long rv = ::SCardGetStatusChange(context, timeout, count != 0 ? local : nullptr, count);
  for (unsigned long i = 0; i < count; ++i) {
    states[i].eventState = local[i].dwEventState;
    states[i].atrLength = local[i].cbAtr <= MAX_ATR_SIZE ? local[i].cbAtr : MAX_ATR_SIZE;
    std::memcpy(states[i].atr, local[i].rgbAtr, MAX_ATR_SIZE);
  }
  return rv;
}

long Connect(long context, const char* reader, unsigned long shareMode,
             unsigned long protocols, long* card, unsigned long* activeProtocol) {
  SCARDHANDLE h = 0;
  DWORD active = 0;
  long rv = ::SCardConnect(context, reader, shareMode, protocols, &h, &active);
  *card = h;
  *activeProtocol = active;
  return rv;
}

long Reconnect(long card, unsigned long shareMode, unsigned long protocols,
               unsigned long initialization, unsigned long* activeProtocol) {
  DWORD active = 0;
  long rv = ::SCardReconnect(card, shareMode, protocols, initialization, &active);
  *activeProtocol = active;
  return rv;
}

long Disconnect(long card, unsigned long disposition) {
  return ::SCardDisconnect(card, disposition);
}
long BeginTransaction(long card) { return ::SCardBeginTransaction(card); }
long EndTransaction(long card, unsigned long disposition) {
  return ::SCardEndTransaction(card, disposition);
}

long Status(long card, char* names, unsigned long* namesLength, unsigned long* state,
            unsigned long* protocol, unsigned char* atr, unsigned long* atrLength) {
  DWORD len = *namesLength;
  DWORD st = 0;
  DWORD proto = 0;
  DWORD atrLen = MAX_ATR_SIZE;
  unsigned char localAtr[MAX_ATR_SIZE] = {};
  long rv = ::SCardStatus(card, names, &len, &st, &proto, localAtr, &atrLen);
  if (rv != SCARD_S_SUCCESS) {
    *namesLength = 0;
    return rv;
  }
  *namesLength = len <= *namesLength ? len : *namesLength;
  *state = st;
  *protocol = proto;
  if (atrLen > MAX_ATR_SIZE) atrLen = MAX_ATR_SIZE;
  std::memcpy(atr, localAtr, atrLen);
  *atrLength = atrLen;
  return rv;
}

long Transmit(long card, unsigned long sendProtocol, const unsigned char* send,
              unsigned long sendLength, unsigned long* recvProtocol, unsigned char* recv,
              unsigned long* recvLength) {
  SCARD_IO_REQUEST sendPci = {sendProtocol, sizeof(SCARD_IO_REQUEST)};
  SCARD_IO_REQUEST recvPci = {0, sizeof(SCARD_IO_REQUEST)};
  DWORD len = *recvLength;
  long rv = ::SCardTransmit(card, &sendPci, send, sendLength, recvProtocol ? &recvPci : nullptr,
                            recv, &len);
  *recvLength = len;
  if (recvProtocol != nullptr) *recvProtocol = recvPci.dwProtocol;
  return rv;
}

long GetAttrib(long card, unsigned long id, unsigned char* value, unsigned long* length) {
  DWORD len = *length;
  long rv = ::SCardGetAttrib(card, id, value, &len);
  *length = len;
  return rv;
}

long Control(long card, unsigned long code, const void* in, unsigned long inLength, void* out,
             unsigned long outLength, unsigned long* returned) {
  DWORD ret = 0;
  long rv = ::SCardControl(card, code, in, inLength, out, outLength, &ret);
  *returned = ret;
  return rv;
}

}  // namespace os::lite
