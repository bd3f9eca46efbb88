// The command set that CEasySAM and CidCOS share (not exported); the classes differ only
// where these functions take a flag.
#pragma once

#include <string>

#include "cardlib/cards/security_module.h"
#include "base/wintypes.h"

namespace brisco::detail {

// SELECT by path; with getResponse an answer 61 xx is fetched with GET RESPONSE.
bool ModuleSelect(CSmartCard& card, BYTE* path, int* length, bool getResponse);
bool ModuleExternalAuthenticate(CSmartCard& card, BYTE* cryptogram, BYTE p2);
bool ModuleInternalAuthenticate(CSmartCard& card, BYTE* challenge, BYTE p2);
bool ModuleLoadKeyFile(CSmartCard& card, BYTE* data, int* length, BYTE p2, BYTE p1);
bool ModuleLoadKeyFileEx(CSmartCard& card, BYTE* data, int* length, BYTE p2, BYTE p1, BYTE* key);
bool ModuleUpdateBinaryEx(CSmartCard& card, BYTE* data, int* length, BYTE* key);
bool ModuleGetKVV(CSmartCard& card, BYTE* out, BYTE p2);
// 00 9E 00 00.
bool ModuleReset(CSmartCard& card);
// Selects path (2 bytes) through the class's own SelectFile and reads `bytes` bytes with
// READ BINARY into out.
bool ModuleReadFile(CSecurityModule& module, BYTE high, BYTE low, BYTE* out, int bytes);

// The last block of two-key triple-DES CBC with IV zero under a 16-byte key over `length`
// bytes (a multiple of 8). False for another length.
bool TripleDesCbcMac(const BYTE* bytes, size_t length, const BYTE* key, BYTE* mac);

}  // namespace brisco::detail
