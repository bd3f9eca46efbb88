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

}  // namespace os
