// Serves pcsc-lite's calls (as the provider library makes them) from a WinSCard-shaped
// implementation: the converse of os/pcsc_linux.cpp.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/logonui/authority.h"
#include "apps/logonui/pcsc_tap.h"
#include "os/pcsc.h"

namespace logonui::tap {

namespace {

// pcsc-lite's numbers.
constexpr unsigned long kLiteT0 = 0x0001, kLiteT1 = 0x0002, kLiteRaw = 0x0004;
// These are bits that StateToLite combines, whereas WinSCard's card states are consecutive numbers
// of which one holds at a time.
constexpr unsigned long kLiteAbsent = 0x0002, kLitePresent = 0x0004, kLiteSwallowed = 0x0008,
                        kLitePowered = 0x0010, kLiteNegotiable = 0x0020,
                        kLiteSpecific = 0x0040, kLiteUnknown = 0x0001;
// pcsc-lite forms a control code by adding the function number to this base; Control takes it off
// again.
constexpr unsigned long kLiteControlBase = 0x42000000ul;

// LONG is a signed 32-bit type, so widening it directly to a 64-bit long would turn 0x80100003
// into 0xFFFFFFFF80100003. Going through uint32_t keeps the upper half zero, and the caller's
// comparison with pcsc-lite's constant holds.
long ToLite(LONG rv) { return static_cast<long>(static_cast<uint32_t>(rv)); }

// Translates a mask bit by bit, since the raw protocol has a different value on each side. T0 and
// T1 together stay together, and bits outside these three are dropped.
DWORD ProtocolsFromLite(unsigned long p) {
  DWORD r = 0;
  if (p & kLiteT0) r |= SCARD_PROTOCOL_T0;
  if (p & kLiteT1) r |= SCARD_PROTOCOL_T1;
  if (p & kLiteRaw) r |= SCARD_PROTOCOL_RAW;
  return r;
}

unsigned long ProtocolToLite(DWORD p) {
  unsigned long r = 0;
  if (p & SCARD_PROTOCOL_T0) r |= kLiteT0;
  if (p & SCARD_PROTOCOL_T1) r |= kLiteT1;
  if (p & SCARD_PROTOCOL_RAW) r |= kLiteRaw;
  return r;
}

// Builds the cumulative mask pcsc-lite callers test with &. SCARD_SPECIFIC, for example, becomes
// 0x04 | 0x10 | 0x40 = 0x54, so a test for "present" succeeds too.
unsigned long StateToLite(DWORD s) {
  switch (s) {
    case SCARD_ABSENT: return kLiteAbsent;
    case SCARD_PRESENT: return kLitePresent;
    case SCARD_SWALLOWED: return kLitePresent | kLiteSwallowed;
    case SCARD_POWERED: return kLitePresent | kLitePowered;
    case SCARD_NEGOTIABLE: return kLitePresent | kLitePowered | kLiteNegotiable;
    case SCARD_SPECIFIC: return kLitePresent | kLitePowered | kLiteSpecific;
    default: return kLiteUnknown;
  }
}

std::wstring Wide(const char* s) { return s != nullptr ? FromUtf8(s) : std::wstring(); }

// Each override follows one pattern: narrow the arguments to WinSCard's 32-bit types, translate
// protocols, states and strings where the two sides differ, call api_, and widen the results.
// Share modes and dispositions have the same numbers on both sides and pass through unchanged. The
// object keeps no state of its own between calls beyond the reference to the api.
class ApiBackend final : public Backend {
 public:
  explicit ApiBackend(os::PcscApi& api) : api_(api) {}

  long EstablishContext(unsigned long scope, long* context) override {
    // Starting from zero means the caller gets context 0, which IsValidContext rejects, if the
    // call fails without writing one.
    SCARDCONTEXT c = 0;
    LONG rv = api_.SCardEstablishContext(static_cast<DWORD>(scope), nullptr, nullptr, &c);
    *context = static_cast<long>(c);
    return ToLite(rv);
  }
  long ReleaseContext(long context) override {
    return ToLite(api_.SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
  }
  long IsValidContext(long context) override {
    // WinSCard's interface here has no such call: a context the resource manager knows
    // answers a cancel of nothing.
    return context != 0 ? ToLite(SCARD_S_SUCCESS) : ToLite(SCARD_E_INVALID_HANDLE);
  }
  long Cancel(long context) override {
    return ToLite(api_.SCardCancel(static_cast<SCARDCONTEXT>(context)));
  }

  long ListReaders(long context, const char* groups, char* readers,
                   unsigned long* length) override {
    std::wstring g = Wide(groups);
    // Together with the terminator c_str() adds, this null forms the double null that ends a
    // multi-string. Null groups stay null instead of becoming an empty list.
    if (groups != nullptr) g.push_back(L'\0');
    DWORD cch = 0;
    auto ctx = static_cast<SCARDCONTEXT>(context);
    // The first call has no buffer and yields the length in cch, counted in wide characters; the
    // second fetches the names.
    LONG rv = api_.SCardListReadersW(ctx, groups ? g.c_str() : nullptr, nullptr, &cch);
    if (rv != SCARD_S_SUCCESS) return ToLite(rv);
    // The spare zero element ends the last name even if the list fills the whole of cch.
    std::vector<wchar_t> wide(cch + 1, L'\0');
    rv = api_.SCardListReadersW(ctx, groups ? g.c_str() : nullptr, wide.data(), &cch);
    if (rv != SCARD_S_SUCCESS) return ToLite(rv);
    std::string multi;
    // Walks the names up to the empty one that ends the list. For "A\0B\0\0", i goes 0, 2, 4 and
    // stops there, giving "A\0B\0"; the null added after the loop completes the list. Sizes from
    // here on are UTF-8 bytes, which can differ from cch.
    for (size_t i = 0; i < cch && wide[i] != L'\0';) {
      std::wstring name(&wide[i]);
      multi += ToUtf8(name);
      multi.push_back('\0');
      i += name.size() + 1;
    }
    multi.push_back('\0');
    if (readers == nullptr) {
      *length = multi.size();
      return ToLite(SCARD_S_SUCCESS);
    }
    // In this mode readers is really a char** that receives a new block. The caller owns it and
    // gives it back through FreeMemory.
    if (*length == kAutoAllocate) {
      char* out = static_cast<char*>(std::malloc(multi.size()));
      if (out == nullptr) return ToLite(SCARD_E_NO_MEMORY);
      std::memcpy(out, multi.data(), multi.size());
      *reinterpret_cast<char**>(readers) = out;
      *length = multi.size();
      return ToLite(SCARD_S_SUCCESS);
    }
    // The needed size is reported along with the error, so the caller can retry with a larger
    // buffer.
    if (*length < multi.size()) {
      *length = multi.size();
      return ToLite(SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::memcpy(readers, multi.data(), multi.size());
    *length = multi.size();
    return ToLite(SCARD_S_SUCCESS);
  }

  long FreeMemory(long, const void* memory) override {
    // Pairs with the std::malloc in ListReaders and Status; the two must change together.
    std::free(const_cast<void*>(memory));
    return ToLite(SCARD_S_SUCCESS);
  }

  long GetStatusChange(long context, unsigned long timeout, ReaderState* states,
                       unsigned long count) override {
    // Sized once up front, so the strings never move while the szReader pointers refer to them,
    // including pointers into a short string's own storage.
    std::vector<std::wstring> names(count);
    std::vector<SCARD_READERSTATEW> w(count);
    for (unsigned long i = 0; i < count; ++i) {
      names[i] = Wide(states[i].reader);
      w[i] = {};
      w[i].szReader = names[i].c_str();
      w[i].pvUserData = states[i].userData;
      w[i].dwCurrentState = static_cast<DWORD>(states[i].currentState);
      w[i].dwEventState = static_cast<DWORD>(states[i].eventState);
      // A length beyond the array counts as no ATR, so the api is never told of more bytes than
      // were copied.
      w[i].cbAtr = static_cast<DWORD>(states[i].atrLength <= kMaxAtr ? states[i].atrLength : 0);
      std::memcpy(w[i].rgbAtr, states[i].atr, kMaxAtr);
    }
    // pcsc-lite's endless wait is the 32-bit all-ones value, also where unsigned long has 64 bits.
    DWORD t = timeout == 0xFFFFFFFFul ? INFINITE : static_cast<DWORD>(timeout);
    LONG rv = api_.SCardGetStatusChangeW(static_cast<SCARDCONTEXT>(context), t,
                                         count ? w.data() : nullptr, static_cast<DWORD>(count));
    // Copied back whatever rv is. The event states went in with the caller's values, so an entry
    // the api leaves alone returns the same event state.
    for (unsigned long i = 0; i < count; ++i) {
      states[i].eventState = w[i].dwEventState;
      // WinSCard's ATR array can be longer than kMaxAtr, so the length is capped to match the
      // bytes copied.
      states[i].atrLength = w[i].cbAtr <= kMaxAtr ? w[i].cbAtr : kMaxAtr;
      std::memcpy(states[i].atr, w[i].rgbAtr, kMaxAtr);
    }
    return ToLite(rv);
  }

  long Connect(long context, const char* reader, unsigned long shareMode,
               unsigned long protocols, long* card, unsigned long* activeProtocol) override {
    std::wstring name = Wide(reader);
    // Both results start at zero, so a failed call that writes nothing hands back card 0 and no
    // protocol.
    SCARDHANDLE h = 0;
    DWORD active = 0;
    LONG rv = api_.SCardConnectW(static_cast<SCARDCONTEXT>(context), name.c_str(),
                                 static_cast<DWORD>(shareMode), ProtocolsFromLite(protocols), &h,
                                 &active);
    *card = static_cast<long>(h);
    *activeProtocol = ProtocolToLite(active);
    return ToLite(rv);
  }

  long Reconnect(long card, unsigned long shareMode, unsigned long protocols,
                 unsigned long initialization, unsigned long* activeProtocol) override {
    DWORD active = 0;
    LONG rv = api_.SCardReconnect(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(shareMode),
                                  ProtocolsFromLite(protocols),
                                  static_cast<DWORD>(initialization), &active);
    *activeProtocol = ProtocolToLite(active);
    return ToLite(rv);
  }

  long Disconnect(long card, unsigned long disposition) override {
    return ToLite(api_.SCardDisconnect(static_cast<SCARDHANDLE>(card),
                                       static_cast<DWORD>(disposition)));
  }
  long BeginTransaction(long card) override {
    return ToLite(api_.SCardBeginTransaction(static_cast<SCARDHANDLE>(card)));
  }
  long EndTransaction(long card, unsigned long disposition) override {
    return ToLite(api_.SCardEndTransaction(static_cast<SCARDHANDLE>(card),
                                           static_cast<DWORD>(disposition)));
  }

  long Status(long card, char* names, unsigned long* namesLength, unsigned long* state,
              unsigned long* protocol, unsigned char* atr, unsigned long* atrLength) override {
    // The api fills local buffers first, because names must be converted to UTF-8 and the ATR may
    // need cutting before either reaches the caller.
    wchar_t wide[512] = {};
    DWORD cch = 512;
    DWORD st = 0;
    DWORD proto = 0;
    BYTE a[36] = {};
    DWORD alen = sizeof a;
    LONG rv = api_.SCardStatusW(static_cast<SCARDHANDLE>(card), wide, &cch, &st, &proto, a,
                                &alen);
    // On this path none of the caller's outputs has been written.
    if (rv != SCARD_S_SUCCESS) return ToLite(rv);
    std::string multi;
    for (size_t i = 0; i < cch && wide[i] != L'\0';) {
      std::wstring n(&wide[i]);
      multi += ToUtf8(n);
      multi.push_back('\0');
      i += n.size() + 1;
    }
    multi.push_back('\0');
    // A null namesLength skips the names altogether. A null names with a length set reports the
    // size needed and still goes on to the state and ATR.
    if (namesLength != nullptr) {
      if (names != nullptr && *namesLength == kAutoAllocate) {
        char* out = static_cast<char*>(std::malloc(multi.size()));
        if (out == nullptr) return ToLite(SCARD_E_NO_MEMORY);
        std::memcpy(out, multi.data(), multi.size());
        *reinterpret_cast<char**>(names) = out;
      } else if (names != nullptr) {
        // Returns before state, protocol and ATR are set, so with this error just the length is
        // meaningful.
        if (*namesLength < multi.size()) {
          *namesLength = multi.size();
          return ToLite(SCARD_E_INSUFFICIENT_BUFFER);
        }
        std::memcpy(names, multi.data(), multi.size());
      }
      *namesLength = multi.size();
    }
    *state = StateToLite(st);
    *protocol = ProtocolToLite(proto);
    // The local buffer has room for 36 bytes; the cap keeps the copy within the kMaxAtr bytes a
    // caller provides.
    if (alen > kMaxAtr) alen = kMaxAtr;
    std::memcpy(atr, a, alen);
    *atrLength = alen;
    return ToLite(rv);
  }

  long Transmit(long card, unsigned long sendProtocol, const unsigned char* send,
                unsigned long sendLength, unsigned long* recvProtocol, unsigned char* recv,
                unsigned long* recvLength) override {
    // The lookup needs WinSCard's protocol number, hence the translation first. A protocol without
    // a request header is refused before anything is sent to the card.
    const SCARD_IO_REQUEST* pci = os::PciFor(ProtocolsFromLite(sendProtocol));
    if (pci == nullptr) return ToLite(SCARD_E_PROTO_MISMATCH);
    SCARD_IO_REQUEST in = {0, sizeof(SCARD_IO_REQUEST)};
    // Carries the buffer's capacity in and the number of bytes received out.
    DWORD len = static_cast<DWORD>(*recvLength);
    LONG rv = api_.SCardTransmit(static_cast<SCARDHANDLE>(card), pci, send,
                                 static_cast<DWORD>(sendLength),
                                 recvProtocol != nullptr ? &in : nullptr, recv, &len);
    *recvLength = len;
    if (recvProtocol != nullptr) *recvProtocol = ProtocolToLite(in.dwProtocol);
    return ToLite(rv);
  }

  long GetAttrib(long card, unsigned long id, unsigned char* value,
                 unsigned long* length) override {
    DWORD len = *length == kAutoAllocate ? SCARD_AUTOALLOCATE : static_cast<DWORD>(*length);
    LONG rv = api_.SCardGetAttrib(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(id), value,
                                  &len);
    *length = len;
    return ToLite(rv);
  }

  long Control(long card, unsigned long code, const void* in, unsigned long inLength, void* out,
               unsigned long outLength, unsigned long* returned) override {
    DWORD winCode = static_cast<DWORD>(code);
    // Control codes are built differently on the two sides, so the function number is taken out
    // and encoded again. 0x42000D48 gives 0xD48 = 3400, which WinSCard's formula turns into
    // 0x00313520. The window of 0x1000 matches the 12 bits a Windows control code has for the
    // function; codes outside it pass unchanged.
    if (code >= kLiteControlBase && code < kLiteControlBase + 0x1000) {
      winCode = SCARD_CTL_CODE(code - kLiteControlBase);
    }
    DWORD ret = 0;
    LONG rv = api_.SCardControl(static_cast<SCARDHANDLE>(card), winCode, in,
                                static_cast<DWORD>(inLength), out, static_cast<DWORD>(outLength),
                                &ret);
    *returned = ret;
    return ToLite(rv);
  }

 private:
  // Not owned: the api must outlive the backend.
  os::PcscApi& api_;
};

}  // namespace

// The caller owns the backend and must keep api alive for as long as it is used.
std::unique_ptr<Backend> MakeBackend(os::PcscApi& api) {
  return std::make_unique<ApiBackend>(api);
}

}  // namespace logonui::tap
