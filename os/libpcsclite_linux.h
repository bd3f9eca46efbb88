// Type-neutral access to libpcsclite for the Linux PC/SC implementation.
//
// pcsc-lite's headers declare DWORD and LONG as unsigned long and long, and their own
// SCARD_* macros, which collide with ours (base/wintypes.h, os/pcsc.h: 32-bit, WinSCard's
// values). Only libpcsclite_linux.cpp includes them (and the functions the PC/SC tap
// exports in their place, os/pcsc_tap/pcsc_tap_linux.cpp); this header speaks pcsc-lite's
// integer widths with plain C++ types, and pcsclite_convert_linux.h converts between it
// and the WinSCard interface. pcsc-lite's numbers are given here, once, and checked
// against its headers at compile time (libpcsclite_linux.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace os::lite {

// pcsc-lite's protocol bits.
inline constexpr unsigned long kProtocolT0 = 0x0001;
inline constexpr unsigned long kProtocolT1 = 0x0002;
inline constexpr unsigned long kProtocolRaw = 0x0004;
inline constexpr unsigned long kProtocolT15 = 0x0008;

// pcsc-lite's card states of SCardStatus: a bit mask, where WinSCard has an enumeration.
inline constexpr unsigned long kStateUnknown = 0x0001;
inline constexpr unsigned long kStateAbsent = 0x0002;
inline constexpr unsigned long kStatePresent = 0x0004;
inline constexpr unsigned long kStateSwallowed = 0x0008;
inline constexpr unsigned long kStatePowered = 0x0010;
inline constexpr unsigned long kStateNegotiable = 0x0020;
inline constexpr unsigned long kStateSpecific = 0x0040;

inline constexpr size_t kMaxAtr = 33;          // MAX_ATR_SIZE
inline constexpr size_t kMaxAttribute = 264;   // MAX_BUFFER_SIZE, the longest attribute
inline constexpr size_t kMaxReaderName = 128;  // MAX_READERNAME
inline constexpr unsigned long kInfinite = 0xFFFFFFFFul;
// A buffer length that asks pcsc-lite to allocate the buffer (SCARD_AUTOALLOCATE).
inline constexpr unsigned long kAutoAllocate = static_cast<unsigned long>(-1);
// pcsc-lite's reader control codes: SCARD_CTL_CODE(code) = kControlBase + code.
inline constexpr unsigned long kControlBase = 0x42000000ul;

// SCARD_READERSTATE with pcsc-lite's field widths (converted field by field; the layout
// need not match). The PC/SC tap's backends take the records in this form as well.
struct ReaderState {
  const char* reader;
  void* userData;
  unsigned long currentState;
  unsigned long eventState;
  unsigned long atrLength;
  unsigned char atr[kMaxAtr];
};

// The calls, one to one. Handles are pcsc-lite's (long); results are pcsc-lite's status
// codes (long, the WinSCard numbers as unsigned 32-bit values).
long EstablishContext(unsigned long scope, long* context);
long ReleaseContext(long context);
long IsValidContext(long context);
long Cancel(long context);
// Lists into a buffer allocated by pcsc-lite; *readers receives it (free with
// FreeMemory), *length its length in bytes including the final terminator.
long ListReaders(long context, const char* groups, char** readers, unsigned long* length);
long FreeMemory(long context, const void* memory);
long GetStatusChange(long context, unsigned long timeout, ReaderState* states,
                     unsigned long count);
long Connect(long context, const char* reader, unsigned long shareMode,
             unsigned long protocols, long* card, unsigned long* activeProtocol);
long Reconnect(long card, unsigned long shareMode, unsigned long protocols,
               unsigned long initialization, unsigned long* activeProtocol);
long Disconnect(long card, unsigned long disposition);
long BeginTransaction(long card);
long EndTransaction(long card, unsigned long disposition);
// names: a buffer of *namesLength bytes for the reader's name (a multi-string); on
// return *namesLength is the length used. atr: kMaxAtr bytes.
long Status(long card, char* names, unsigned long* namesLength, unsigned long* state,
            unsigned long* protocol, unsigned char* atr, unsigned long* atrLength);
long Transmit(long card, unsigned long sendProtocol, const unsigned char* send,
              unsigned long sendLength, unsigned long* recvProtocol, unsigned char* recv,
              unsigned long* recvLength);
long GetAttrib(long card, unsigned long id, unsigned char* value, unsigned long* length);
long Control(long card, unsigned long code, const void* in, unsigned long inLength, void* out,
             unsigned long outLength, unsigned long* returned);

}  // namespace os::lite
