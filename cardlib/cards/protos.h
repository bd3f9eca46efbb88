// CProtos: the Protos secure access module: keys in slots named by two-byte references,
// key generation, export and import, MACs and cryptograms, the host half of DESFire
// authentication (DESfireAuthStep1 / DESfireAuthStep2, see cardlib/cards/desfire_card.h),
// and a PIN. Proprietary commands use CLA 90, the ISO commands CLA 00.
//
// Hex texts (key references, attribute records, keys, data) are taken only with exactly
// the digits their field needs (a key reference 4, an attribute record 32; keys and data
// an even number): anything else is refused before sending. Answers handed back as text
// are the answer data in upper-case hex; an answer without data gives the text
// "ConBcdToAscii: Limits Error !".
//
// Buffers that receive an answer (DESfireAuthStep1, DESfireCrypto, GetStatus) must hold
// 256 bytes; a longer answer is refused. Texts that carried a PIN or a key are wiped.
// Status words stay in ucResponse / iResponseLen.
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

class BRISCO_API CProtos : public CSmartCard {
 public:
  // 00 3C 02 00: serial = the answer in hex, ucSerialNumber its bytes (1 to 12).
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
  // 00 20 00 reference 08 PIN-field (empty PIN: 00 20 00 reference 00, asking for the tries
  // left). pin is wiped and emptied before sending; on 63 Cx it receives the tries left as
  // two lower-case hex digits.
  bool VerifyPIN(std::wstring& pin, BYTE reference) override;  // slot 1
  // 00 84 00 00 length: true only when exactly `length` (1-255) bytes came back.
  bool GenerateRandom(std::wstring& out, BYTE length) override;  // slot 2

  // 00 A4 08 04 02 f1 f2 (a 4-digit file id).
  virtual bool SelectFile(std::wstring fileId, std::wstring& answer);  // slot 3

  // Mode 00: 90 C0 00 00 10 + 16 bytes, answer = the answer data; mode FF: 90 C0 FF 00 20
  // + 32 bytes. Other modes are refused.
  bool InitializeKeySystem(BYTE mode, BYTE* data, std::wstring& answer);
  // 90 C4 slot 00: the 2-byte header (4 digits), then the key.
  bool LoadKey(BYTE slot, std::wstring header, std::wstring key);
  // 90 C2 P1 P2: the key.
  bool LoadExportKey(BYTE p1, BYTE p2, std::wstring key);
  // 90 A2 00 00 1C: exactly 28 bytes (56 digits).
  bool GenerateKey(std::wstring data);
  // 90 FC 00 00: the data.
  bool GenerateKeyPair(std::wstring data);
  // 90 A0 P1 P2: key reference, initial value, data (16 bytes or empty), second key
  // reference (or empty), key attributes (16 bytes or empty); P1 FF sends the key
  // reference alone.
  bool ExportKey(BYTE p1, BYTE p2, std::wstring keyReference, std::wstring initialValue,
                 std::wstring data, std::wstring secondKeyReference, std::wstring keyAttributes,
                 std::wstring& answer);
  // 90 D8 00 P2: the wrapped key.
  bool ImportKey(BYTE p2, std::wstring blob);
  // 90 70 00 00 04 90 02 r1 r2.
  bool GetKeyAttributes(std::wstring keyReference, std::wstring& answer);
  // 90 76 00 00 16 90 02 r1 r2 92 10 + 16 attribute bytes.
  bool ChangeKeyAttributes(std::wstring keyReference, std::wstring& attributes);
  // Computes no MAC: it sends GET CHALLENGE 00 84 00 00 with Le = the low byte of
  // *length and leaves the module's answer in ucResponse / iResponseLen; data and mac are
  // not used.
  bool CalculateDES_MAC(BYTE* data, int* length, unsigned short* mac);
  // 90 D2 P1 00: 90 02 key reference (most significant byte first), 95 10 + the 16-byte
  // initial value (95 00 without), 85 L + data; *length a multiple of 16.
  bool CalculateAES_MAC(BYTE* data, int* length, unsigned short keyReference, BYTE* initialValue,
                        std::wstring& answer, BYTE p1);
  // 90 0A 00 00: 90 02 key reference, 94 length + the card's challenge; the host
  // cryptogram into out (256 bytes).
  bool DESfireAuthStep1(std::wstring keyReference, BYTE* cardData, unsigned int length, BYTE* out);
  // 90 0C 00 00: 90 02 key reference, 94 length + the card's final cryptogram.
  bool DESfireAuthStep2(std::wstring keyReference, BYTE* cardData, unsigned int length);
  // 90 0E 00 P2: 85 length + data, then 96 secondLength + second when second is given;
  // the answer into out (256 bytes) and its length into *outLength.
  bool DESfireCrypto(BYTE p2, BYTE* data, unsigned int length, BYTE* second, BYTE secondLength,
                     BYTE* out, unsigned int* outLength);
  // 00 24 P1 reference 12 08 old-PIN-field 08 new-PIN-field. Any answer but 90 00 wipes
  // and empties oldPin.
  bool ChangePIN(std::wstring& oldPin, BYTE reference, std::wstring& newPin, BYTE p1);
  // 00 22 00 reference 12 08 code-field 08 new-PIN-field; as ChangePIN.
  bool UnblockPIN(std::wstring& code, BYTE reference, std::wstring& newPin);
  // Slot 2 and the bytes of its text; out receives zeros on failure.
  bool GenerateRandom(BYTE* out, BYTE length);
  // 00 88 P1 P2: 94 n + the challenge (at least 8 bytes), then 95 and, when P1 is not 0,
  // the second text's length and bytes (at least 8), else 95 00. challenge = the answer.
  bool InternalAuthenticate(std::wstring& challenge, BYTE p2, BYTE p1, std::wstring second);
  // 00 82 00 P2 n+2 95 00 + the cryptogram (at least 8 bytes).
  bool ExternalAuthenticate(std::wstring& cryptogram, BYTE p2);
  // 00 3C P1 00: the answer into out (256 bytes), its length into outLength.
  bool GetStatus(BYTE p1, BYTE* out, int& outLength);
  // 90 AC 00 00.
  bool ResetSAM();
  // The caller's bytes through Transmit; 1 or 0.
  int TransferCommand(DATAFIELD* command, DATAFIELD* response);
};

}  // namespace brisco

#pragma GCC diagnostic pop
