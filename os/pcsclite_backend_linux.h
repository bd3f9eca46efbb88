// The pcsc-lite implementation of os::PcscApi (Linux only). os::PlatformPcsc() is one
// process-wide instance of it with the card database of os::CardDatabasePath(); tests
// make their own to point it at another database file.
#pragma once

#include <memory>
#include <string>

#include "os/pcsc.h"

namespace os {

// A PcscApi over libpcsclite that answers SCardListCardsW and SCardLocateCardsW from the
// card database file at cardDatabasePath (read at the first database call).
std::unique_ptr<PcscApi> MakePcscLite(const std::string& cardDatabasePath);

// The value conversions at the pcsc-lite boundary (pcsc-lite's DWORD and LONG are
// unsigned long and long here), for tests.
namespace pcsclite {
// A pcsc-lite status (WinSCard's number in a 64-bit long) as our 32-bit LONG.
LONG StatusFromLite(long rv);
// WinSCard protocol bits to pcsc-lite's; false for bits WinSCard does not define.
bool ProtocolsToLite(DWORD protocols, unsigned long* out);
DWORD ProtocolFromLite(unsigned long protocol);
// pcsc-lite's card-state bits and protocol (SCardStatus) to WinSCard's SCARD_ABSENT ...
// SCARD_SPECIFIC.
DWORD CardStateFromLite(unsigned long state, unsigned long protocol);
// Windows' SCARD_CTL_CODE(n) to pcsc-lite's SCARD_CTL_CODE(n); other codes unchanged.
unsigned long ControlCodeToLite(DWORD code);
unsigned long TimeoutToLite(DWORD timeout);
}  // namespace pcsclite

}  // namespace os
