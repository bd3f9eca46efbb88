// The PC/SC tap of a program that hosts the provider library.
//
// libvornik.so reaches PC/SC through pcsc-lite's C functions (SCardEstablishContext ...).
// A program linked with this library and its dynamic list (pcsc_tap.dynlist, added by the
// CMake function vornik_pcsc_tap_exports) defines and exports those functions itself
// (pcsc_tap_linux.cpp), so the library's calls land here first:
//   - with no backend installed they go on to the system's libpcsclite (pcscd);
//   - with a backend they are served by it (vornik-logonui --sim: the in-process
//     simulator);
//   - either way every APDU is shown to the observer (the host's --trace lines, its APDU
//     count).
// This header speaks pcsc-lite's integer widths with plain types (os/libpcsclite_linux.h);
// only pcsc_tap_linux.cpp sees pcsc-lite's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "os/libpcsclite_linux.h"

namespace os {
class PcscApi;
}  // namespace os

namespace os::tap {

// pcsc-lite's calls with its types (handles are long, results pcsc-lite's status codes).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual long EstablishContext(unsigned long scope, long* context) = 0;
  virtual long ReleaseContext(long context) = 0;
  virtual long IsValidContext(long context) = 0;
  virtual long Cancel(long context) = 0;
  // readers/length follow pcsc-lite: a null buffer asks for the length; *length ==
  // lite::kAutoAllocate makes *(char**)readers receive an allocation freed with FreeMemory.
  virtual long ListReaders(long context, const char* groups, char* readers,
                           unsigned long* length) = 0;
  virtual long FreeMemory(long context, const void* memory) = 0;
  virtual long GetStatusChange(long context, unsigned long timeout, lite::ReaderState* states,
                               unsigned long count) = 0;
  virtual long Connect(long context, const char* reader, unsigned long shareMode,
                       unsigned long protocols, long* card, unsigned long* activeProtocol) = 0;
  virtual long Reconnect(long card, unsigned long shareMode, unsigned long protocols,
                         unsigned long initialization, unsigned long* activeProtocol) = 0;
  virtual long Disconnect(long card, unsigned long disposition) = 0;
  virtual long BeginTransaction(long card) = 0;
  virtual long EndTransaction(long card, unsigned long disposition) = 0;
  virtual long Status(long card, char* names, unsigned long* namesLength, unsigned long* state,
                      unsigned long* protocol, unsigned char* atr, unsigned long* atrLength) = 0;
  virtual long Transmit(long card, unsigned long sendProtocol, const unsigned char* send,
                        unsigned long sendLength, unsigned long* recvProtocol,
                        unsigned char* recv, unsigned long* recvLength) = 0;
  virtual long GetAttrib(long card, unsigned long id, unsigned char* value,
                         unsigned long* length) = 0;
  virtual long Control(long card, unsigned long code, const void* in, unsigned long inLength,
                       void* out, unsigned long outLength, unsigned long* returned) = 0;
};

// Installs the backend (not owned; null: the system's pcsc-lite). Returns the previous one.
Backend* SetBackend(Backend* backend);

// Sees every APDU exchanged through the tap: the command, the response (empty when the
// call failed) and pcsc-lite's result. Called on the thread that transmits.
using TransmitObserver = std::function<void(const uint8_t* command, size_t commandLength,
                                            const uint8_t* response, size_t responseLength,
                                            long result)>;
void SetTransmitObserver(TransmitObserver observer);

// True when this program's exported SCard* functions are the ones the dynamic linker
// resolves (the dynamic list was linked in).
bool Installed();

// A backend that serves pcsc-lite's calls from a WinSCard-shaped implementation (the
// simulator).
std::unique_ptr<Backend> MakeBackend(os::PcscApi& api);

}  // namespace os::tap
