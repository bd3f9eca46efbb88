// Serves pcsc-lite's calls (as the provider library makes them) from a WinSCard-shaped
// implementation: the converse of os/pcsclite_backend_linux.cpp, with the same
// conversions (os/pcsclite_convert_linux.h).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/codepage.h"
#include "os/libpcsclite_linux.h"
#include "os/pcsc.h"
#include "os/pcsc_tap/pcsc_tap.h"
#include "os/pcsclite_convert_linux.h"

namespace os::tap {

namespace {

using pcsclite::CardStateToLite;
using pcsclite::ControlCodeFromLite;
using pcsclite::HandleFromLite;
using pcsclite::HandleToLite;
using pcsclite::LiteMultiString;
using pcsclite::ProtocolFromLite;
using pcsclite::ProtocolToLite;
using pcsclite::ReaderNameFromLite;
using pcsclite::TimeoutFromLite;

// Each return of ApiBackend passes its status through here, success included, so a raw WinSCard
// code never reaches a caller that compares with pcsc-lite's numbers.
long ToLite(LONG rv) { return pcsclite::StatusToLite(rv); }

// Each method converts the arguments, makes the WinSCard-shaped call and converts results and
// status back. The only state is the api_ reference, so concurrent calls meet nowhere but in api_.
// Output pointers are mostly written without a null check: the exported functions in
// pcsc_tap_linux.cpp refuse null or pass the address of a local first.
class ApiBackend final : public Backend {
 public:
  explicit ApiBackend(os::PcscApi& api) : api_(api) {}

  long EstablishContext(unsigned long scope, long* context) override {
    // Starts at 0 because the handle is stored even when the call fails; the caller then gets the
    // converted zero handle, not an indeterminate value.
    SCARDCONTEXT c = 0;
    LONG rv = api_.SCardEstablishContext(static_cast<DWORD>(scope), nullptr, nullptr, &c);
    *context = HandleToLite(c);
    return ToLite(rv);
  }
  long ReleaseContext(long context) override {
    return ToLite(api_.SCardReleaseContext(HandleFromLite(context)));
  }
  long IsValidContext(long context) override {
    // WinSCard's interface here has no such call: a context the resource manager knows
    // answers a cancel of nothing.
    return context != 0 ? ToLite(SCARD_S_SUCCESS) : ToLite(SCARD_E_INVALID_HANDLE);
  }
  long Cancel(long context) override {
    return ToLite(api_.SCardCancel(HandleFromLite(context)));
  }

  long ListReaders(long context, const char* groups, char* readers,
                   unsigned long* length) override {
    // The first group, as a list of one.
    std::wstring g = groups != nullptr ? os::MultiByteToWide(CP_UTF8, groups) : std::wstring();
    // A multi-string ends with two terminators. This adds one and c_str() supplies the other: "A"
    // goes out as 'A', 0, 0.
    if (groups != nullptr) g.push_back(L'\0');
    DWORD cch = 0;
    auto ctx = HandleFromLite(context);
    // First of two calls: a null buffer asks only for the length, in wide characters, which sizes
    // the buffer for the second call. A failure of either call is returned as it is, without a
    // retry.
    LONG rv = api_.SCardListReadersW(ctx, groups ? g.c_str() : nullptr, nullptr, &cch);
    if (rv != SCARD_S_SUCCESS) return ToLite(rv);
    // One zeroed element more than was reported, so the text stays terminated even if the
    // implementation writes exactly cch characters.
    std::vector<wchar_t> wide(cch + 1, L'\0');
    rv = api_.SCardListReadersW(ctx, groups ? g.c_str() : nullptr, wide.data(), &cch);
    if (rv != SCARD_S_SUCCESS) return ToLite(rv);
    // From here on lengths are bytes of the converted string. They can differ from cch, so the
    // size reported to the caller has to come from multi.
    const std::string multi = LiteMultiString(wide.data(), cch);
    // Tested before the auto-allocate mark, so a null buffer is a length query whatever *length
    // holds.
    if (readers == nullptr) {
      *length = multi.size();
      return ToLite(SCARD_S_SUCCESS);
    }
    if (*length == lite::kAutoAllocate) {
      // Has to be malloc, because FreeMemory below releases the block with free. The caller's
      // readers argument is really the address of a char*, which receives the block.
      char* out = static_cast<char*>(std::malloc(multi.size()));
      if (out == nullptr) return ToLite(SCARD_E_NO_MEMORY);
      std::memcpy(out, multi.data(), multi.size());
      *reinterpret_cast<char**>(readers) = out;
      *length = multi.size();
      return ToLite(SCARD_S_SUCCESS);
    }
    // The needed size is reported along with the error so that the caller can retry: with 6 bytes
    // offered for a 10-byte list, *length becomes 10 and nothing is copied.
    if (*length < multi.size()) {
      *length = multi.size();
      return ToLite(SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::memcpy(readers, multi.data(), multi.size());
    *length = multi.size();
    return ToLite(SCARD_S_SUCCESS);
  }

  // Counterpart of the malloc calls in ListReaders and Status. The context plays no part, and a
  // null pointer is harmless to free.
  long FreeMemory(long, const void* memory) override {
    std::free(const_cast<void*>(memory));
    return ToLite(SCARD_S_SUCCESS);
  }

  long GetStatusChange(long context, unsigned long timeout, lite::ReaderState* states,
                       unsigned long count) override {
    // Sized once and never grown: w[i].szReader points into names[i], so a reallocation or an
    // earlier end of this vector would leave the call with dangling names.
    std::vector<std::wstring> names(count);
    std::vector<SCARD_READERSTATEW> w(count);
    for (unsigned long i = 0; i < count; ++i) {
      names[i] = ReaderNameFromLite(states[i].reader);
      w[i] = {};
      w[i].szReader = names[i].c_str();
      w[i].pvUserData = states[i].userData;
      w[i].dwCurrentState = static_cast<DWORD>(states[i].currentState);
      w[i].dwEventState = static_cast<DWORD>(states[i].eventState);
      // An ATR length beyond the array is passed on as 0, meaning no ATR, whereas on the way back
      // an oversized length is cut to kMaxAtr.
      w[i].cbAtr =
          static_cast<DWORD>(states[i].atrLength <= lite::kMaxAtr ? states[i].atrLength : 0);
      std::memcpy(w[i].rgbAtr, states[i].atr, lite::kMaxAtr);
    }
    const DWORD t = TimeoutFromLite(timeout);
    LONG rv = api_.SCardGetStatusChangeW(HandleFromLite(context), t,
                                         count ? w.data() : nullptr, static_cast<DWORD>(count));
    // Copied back whatever the status is, so a wait that timed out still delivers the event states
    // the implementation left in w.
    for (unsigned long i = 0; i < count; ++i) {
      states[i].eventState = w[i].dwEventState;
      states[i].atrLength = w[i].cbAtr <= lite::kMaxAtr ? w[i].cbAtr : lite::kMaxAtr;
      std::memcpy(states[i].atr, w[i].rgbAtr, lite::kMaxAtr);
    }
    return ToLite(rv);
  }

  long Connect(long context, const char* reader, unsigned long shareMode,
               unsigned long protocols, long* card, unsigned long* activeProtocol) override {
    std::wstring name = ReaderNameFromLite(reader);
    // Handle and protocol start at zero and are stored on failure too, so the caller never sees
    // indeterminate values.
    SCARDHANDLE h = 0;
    DWORD active = 0;
    LONG rv = api_.SCardConnectW(HandleFromLite(context), name.c_str(),
                                 static_cast<DWORD>(shareMode), ProtocolFromLite(protocols), &h,
                                 &active);
    *card = HandleToLite(h);
    *activeProtocol = ProtocolToLite(active);
    return ToLite(rv);
  }

  long Reconnect(long card, unsigned long shareMode, unsigned long protocols,
                 unsigned long initialization, unsigned long* activeProtocol) override {
    DWORD active = 0;
    LONG rv = api_.SCardReconnect(HandleFromLite(card), static_cast<DWORD>(shareMode),
                                  ProtocolFromLite(protocols),
                                  static_cast<DWORD>(initialization), &active);
    *activeProtocol = ProtocolToLite(active);
    return ToLite(rv);
  }

  long Disconnect(long card, unsigned long disposition) override {
    return ToLite(api_.SCardDisconnect(HandleFromLite(card), static_cast<DWORD>(disposition)));
  }
  long BeginTransaction(long card) override {
    return ToLite(api_.SCardBeginTransaction(HandleFromLite(card)));
  }
  long EndTransaction(long card, unsigned long disposition) override {
    return ToLite(api_.SCardEndTransaction(HandleFromLite(card),
                                           static_cast<DWORD>(disposition)));
  }

  long Status(long card, char* names, unsigned long* namesLength, unsigned long* state,
              unsigned long* protocol, unsigned char* atr, unsigned long* atrLength) override {
    // Fixed local buffers take the whole answer first; the caller's sizes are checked only
    // afterwards, against the converted text.
    wchar_t wide[512] = {};
    DWORD cch = 512;
    DWORD st = 0;
    DWORD proto = 0;
    BYTE a[36] = {};
    DWORD alen = sizeof a;
    LONG rv = api_.SCardStatusW(HandleFromLite(card), wide, &cch, &st, &proto, a, &alen);
    if (rv != SCARD_S_SUCCESS) return ToLite(rv);
    // The length is capped at the buffer size, so the conversion cannot read past wide even if the
    // implementation reports more.
    const std::string multi = LiteMultiString(wide, cch <= 512 ? cch : 512);
    // Four cases: no length pointer skips the names, a null buffer gets just the size, the
    // auto-allocate mark gets a malloc block for FreeMemory, and a plain buffer must hold the
    // whole list. When it is too small, the method returns before state, protocol and ATR are
    // written.
    if (namesLength != nullptr) {
      if (names != nullptr && *namesLength == lite::kAutoAllocate) {
        char* out = static_cast<char*>(std::malloc(multi.size()));
        if (out == nullptr) return ToLite(SCARD_E_NO_MEMORY);
        std::memcpy(out, multi.data(), multi.size());
        *reinterpret_cast<char**>(names) = out;
      } else if (names != nullptr) {
        if (*namesLength < multi.size()) {
          *namesLength = multi.size();
          return ToLite(SCARD_E_INSUFFICIENT_BUFFER);
        }
        std::memcpy(names, multi.data(), multi.size());
      }
      *namesLength = multi.size();
    }
    *state = CardStateToLite(st);
    *protocol = ProtocolToLite(proto);
    // The local array has 36 bytes, but the caller's holds kMaxAtr, so the length is cut before
    // the copy. The incoming *atrLength is not consulted.
    if (alen > lite::kMaxAtr) alen = lite::kMaxAtr;
    std::memcpy(atr, a, alen);
    *atrLength = alen;
    return ToLite(rv);
  }

  long Transmit(long card, unsigned long sendProtocol, const unsigned char* send,
                unsigned long sendLength, unsigned long* recvProtocol, unsigned char* recv,
                unsigned long* recvLength) override {
    // WinSCard takes a protocol header structure where this interface has a bare number. A
    // protocol without such a header ends here, before the card is reached and with *recvLength
    // untouched.
    const SCARD_IO_REQUEST* pci = os::PciFor(ProtocolFromLite(sendProtocol));
    if (pci == nullptr) return ToLite(SCARD_E_PROTO_MISMATCH);
    SCARD_IO_REQUEST in = {0, sizeof(SCARD_IO_REQUEST)};
    // Capacity of recv on the way in, number of bytes received on the way out.
    DWORD len = static_cast<DWORD>(*recvLength);
    LONG rv = api_.SCardTransmit(HandleFromLite(card), pci, send,
                                 static_cast<DWORD>(sendLength),
                                 recvProtocol != nullptr ? &in : nullptr, recv, &len);
    *recvLength = len;
    if (recvProtocol != nullptr) *recvProtocol = ProtocolToLite(in.dwProtocol);
    return ToLite(rv);
  }

  long GetAttrib(long card, unsigned long id, unsigned char* value,
                 unsigned long* length) override {
    DWORD len = *length == lite::kAutoAllocate ? SCARD_AUTOALLOCATE : static_cast<DWORD>(*length);
    LONG rv = api_.SCardGetAttrib(HandleFromLite(card), static_cast<DWORD>(id), value, &len);
    *length = len;
    return ToLite(rv);
  }

  long Control(long card, unsigned long code, const void* in, unsigned long inLength, void* out,
               unsigned long outLength, unsigned long* returned) override {
    DWORD ret = 0;
    // Control codes are encoded differently in pcsc-lite and WinSCard, so the code is converted;
    // the data buffers pass through unchanged.
    LONG rv = api_.SCardControl(HandleFromLite(card), ControlCodeFromLite(code), in,
                                static_cast<DWORD>(inLength), out, static_cast<DWORD>(outLength),
                                &ret);
    *returned = ret;
    return ToLite(rv);
  }

 private:
  // Not owned: the implementation must outlive this backend.
  os::PcscApi& api_;
};

}  // namespace

// The caller owns the result. SetBackend keeps just a raw pointer, so uninstall the backend before
// this unique_ptr is released.
std::unique_ptr<Backend> MakeBackend(os::PcscApi& api) {
  return std::make_unique<ApiBackend>(api);
}

}  // namespace os::tap
