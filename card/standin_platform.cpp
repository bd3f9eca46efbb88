// TEMPORARY stand-in for the reader context and the log of platform/, until they land.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "card/card_log.h"
#include "card/reader_link.h"
#include "card/standin_reader.h"
#include "os/codepage.h"
#include "os/registry.h"
#ifndef _WIN32
#include "os/debug_output.h"
#endif

namespace vornik {

// Writes log lines to the debugger output and gives the card code its access to the reader
// context. Wide and formatted messages are converted first and then pass through this function,
// which adds the prefix and the newline. The reader functions tolerate a null reader, and the path
// lookup reads the registry afresh on each call.
void CardLog(const char* text) {
  std::string line = std::string("Credential Provider - ") + text + "\n";
  OutputDebugStringA(line.c_str());
}
void CardLogW(const wchar_t* text) { CardLog(os::WideToMultiByte(CP_ACP, text).c_str()); }
void CardLogF(const char* format, ...) {
  char line[500];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 499 characters plus the terminator.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  CardLog(line);
}

SCARDCONTEXT* ReaderScContext(CReader* reader) { return reader ? &reader->hScContext : nullptr; }
void ReaderStoreAtr(CReader* reader, const BYTE* atr, int length) {
  if (!reader) return;
  reader->iKeyLen = length;
  std::memcpy(reader->ucKey, atr, static_cast<size_t>(length));
}
bool ReaderGetTypePath(CReader* reader, BYTE cardType, BYTE* data, DWORD* length) {
  if (!reader) return false;
  static const wchar_t* const kNames[] = {L"SICRYPT", L"PROTOS", L"idCOS", L"MIFARE", L"DESfire", L"JCOP"};
  // Guards the index below: type 4 reads kNames[3], the value "MIFARE".
  if (cardType < 1 || cardType > 6) return false;
  HKEY key = nullptr;
  LONG rc = os::Registry().RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &key);
  if (rc != 0) return false;
  BYTE buf[10] = {};
  DWORD n = sizeof buf;
  DWORD type = 0;
  // A value longer than the 10 bytes of buf fails here with ERROR_MORE_DATA, so data and *length
  // stay untouched.
  rc = os::Registry().RegQueryValueExW(key, kNames[cardType - 1], nullptr, &type, buf, &n);
  reader->lLastError = rc;
  os::Registry().RegCloseKey(key);
  if (rc != 0) return false;
  std::memcpy(data, buf, n);
  *length = n;
  return true;
}

}  // namespace vornik
