// CSICRYPTUserCard: an Infineon SICRYPT user card (ISO/IEC 7816-4 file system, PIN,
// random numbers, authentication, a record file and a counter).
//
// Buffers that receive an answer of a length the caller does not state (SelectFile,
// UpdateBinary, InternalAuthenticate) must hold 256 bytes; a longer answer is refused.
// ReadBinary delivers at most *length bytes; ReadRecord and Decrement exactly 4.
// PIN texts are wiped before they are emptied. Status words stay in ucResponse /
// iResponseLen.
//
// The virtual operations are in slot order (see cardlib/cards/smart_card.h).
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/smart_card.h"
#include "base/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class BRISCO_API CSICRYPTUserCard : public CSmartCard {
 public:
  // Selects 00 03 and reads its 10 bytes; serial = bytes 2-9 as "%02x" each.
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
  // 00 20 00 reference 08 PIN-field (empty PIN: 00 20 00 reference 00, asking for the tries
  // left). pin is wiped and emptied before sending; on 63 Cx it receives the tries left as
  // two lower-case hex digits.
  bool VerifyPIN(std::wstring& pin, BYTE reference) override;  // slot 1
  // 00 84 00 00 length: true only when exactly `length` (1-255) bytes came back.
  bool GenerateRandom(std::wstring& out, BYTE length) override;  // slot 2

  // 90 24 00 reference 10 old-PIN-field new-PIN-field. Any answer but 90 00 wipes and
  // empties oldPin.
  virtual bool ChangePIN(std::wstring& oldPin, BYTE reference, std::wstring& newPin);  // slot 3
  // 00 84 00 00 length into out: exactly `length` (1-255) bytes.
  virtual bool GenerateRandom(BYTE* out, BYTE length);  // slot 4
  // 00 A4 08 04 Lc path: the answer data replaces the path.
  virtual bool SelectFile(BYTE* fileId, int* length);  // slot 5
  // 00 B0 00 00 Le (the low byte of *length, 1-256): at most *length bytes into out.
  virtual bool ReadBinary(BYTE* out, int* length);  // slot 6
  // 00 D6 00 00 Lc data (1-255 bytes): the answer data (normally none) replaces data.
  virtual bool UpdateBinary(BYTE* data, int* length);  // slot 7

  // 00 B2 01 04 04: record 1 of the current file, exactly 4 bytes, into out.
  bool ReadRecord(BYTE* out);
  // 90 30 01 04 04 + 4 bytes: decrements the counter record; its new 4 bytes replace value.
  bool Decrement(BYTE* value);
  // 00 82 P1 P2 Lc data.
  bool ExternalAuthenticate(BYTE p1, BYTE p2, BYTE* data, BYTE length);
  // 00 88 P1 P2 Lc data: the answer replaces data.
  bool InternalAuthenticate(BYTE p1, BYTE p2, BYTE* data, BYTE length);
};

}  // namespace brisco

#pragma GCC diagnostic pop
