// What the card layer uses of the reader context CReader (platform/): the PC/SC context
// that all card objects share, the scrambling key that card detection refreshes (the ATR
// of the card detected last) and the family path values of the configuration store.
#pragma once

#include "os/pcsc.h"
#include "os/wintypes.h"

namespace vornik {

class CReader;

// The reader context's shared PC/SC context (hScContext); null without a reader context.
SCARDCONTEXT* ReaderScContext(CReader* reader);
// Copies the ATR of the card just detected into the reader context (its scrambling key).
void ReaderStoreAtr(CReader* reader, const BYTE* atr, int length);
// GetTypePath of the reader context: the path value of a card type, up to 10 bytes.
bool ReaderGetTypePath(CReader* reader, BYTE cardType, BYTE* data, DWORD* length);

}  // namespace vornik
