// CEasySAM: the EasySAM secure access module: an ISO/IEC 7816-4 module with a file system selected by path, key files loaded plain or with a MAC, external and internal authentication, key check values and a reset.
//
// Buffers that receive an answer of a length the caller does not state (SelectFile,
// LoadKeyFile, LoadKeyFileEx, UpdateBinaryEx) must hold 256 bytes; a longer answer is
// refused. The MACs are the last block of two-key triple-DES CBC (IV zero) under the
// caller's 16-byte key, over the command header (with its final Lc) and the data.
//
// The virtual operations are in slot order (see cardlib/cards/smart_card.h).
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/security_module.h"
#include "base/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class BRISCO_API CEasySAM : public CSecurityModule {
 public:
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
  // 00 A4 08 00 Lc path: the answer data replaces the path.
  bool SelectFile(BYTE* path, int* length) override;  // slot 5

  // 00 82 01 P2 10 + the 16-byte cryptogram.
  virtual bool ExternalAuthenticate(BYTE* cryptogram, BYTE p2);  // slot 8
  // 00 88 01 P2 08 + 8 challenge bytes, Le 10: exactly 16 answer bytes replace the
  // challenge (the buffer holds 16).
  virtual bool InternalAuthenticate(BYTE* challenge, BYTE p2);  // slot 9
  // 00 D8 P1 P2 Lc data (1-255 bytes).
  virtual bool LoadKeyFile(BYTE* data, int* length, BYTE p2, BYTE p1);  // slot 10
  // 00 69 00 P2 02: exactly 2 bytes of key check value into out.
  virtual bool GetKVV(BYTE* out, BYTE p2);  // slot 11
  // 00 9E 00 00 (the EasySAM selects A7 00 first).
  virtual bool ResetSAM();  // slot 12

  // 00 D8 P1 P2 Lc data MAC: the MAC without padding, so header and data must end on a
  // multiple of 8 bytes: *length 3, 11, 19, 27, 35 or 43; others are refused.
  bool LoadKeyFileEx(BYTE* data, int* length, BYTE p2, BYTE p1, BYTE* key);
  // 00 D6 00 00 Lc data MAC: the MAC over header and data padded with 1 to 8 zero bytes;
  // *length 1 to 247.
  bool UpdateBinaryEx(BYTE* data, int* length, BYTE* key);
};

}  // namespace brisco

#pragma GCC diagnostic pop
