// CDESfireCard: an NXP MIFARE DESFire card through a PC/SC contactless reader. Native
// commands go in the ISO/IEC 7816-4 wrapping (CLA 90, INS the native code, P1 P2 00, Lc
// and the parameters, Le 00 where the command has one); the card answers data, 91 and
// the native status (00 done, AF more frames expected or to come).
//
// The class does the card's side of authentication only: the host cryptograms come from
// a secure access module (CProtos::DESfireAuthStep1 / DESfireAuthStep2):
//   Authenticate_Init (DES / two-key 3DES) or Authenticate_AES_Init -> card's challenge
//   CProtos::DESfireAuthStep1(challenge)                            -> host cryptogram
//   Authenticate_Fin(host cryptogram)                               -> card's cryptogram
//   CProtos::DESfireAuthStep2(card's cryptogram)                    -> 90 00 when right
//
// Buffers that receive an answer (ReadData, Authenticate_Init, Authenticate_AES_Init,
// Authenticate_Fin, WriteData) must hold 256 bytes; a longer answer is refused.
// Status words stay in ucResponse / iResponseLen.
//
// The virtual operations are in slot order (see cardlib/cards/smart_card.h).
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/tag_wrapper.h"
#include "base/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

struct DATAFIELD;

class BRISCO_API CDESfireCard : public CTagWrapper {
 public:
  static constexpr int kMaxWriteData = 243;  // data of one WriteData (the APDU fits 256)
  static constexpr int kMaxFinData = 250;

  // FF CA 00 00 00: the UID into ucSerialNumber and, as upper-case hex, into serial.
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
  // 90 5A: selects the application of a 6-hex-digit AID (bytes in the order of the text);
  // 91 00 only. answer = the answer data as hex.
  virtual bool SelectFile(std::wstring fileId, std::wstring& answer);  // slot 6

  // 90 0A keyNumber (legacy DES / two-key 3DES): the card's encrypted challenge.
  bool Authenticate_Init(BYTE keyNumber, BYTE* out, int* length);
  // 90 AA keyNumber 00 (AES): the card's encrypted challenge.
  bool Authenticate_AES_Init(BYTE keyNumber, BYTE* out, int* length);
  // 90 AF: the host cryptogram (1 to 250 bytes) in, the card's cryptogram back (91 00).
  bool Authenticate_Fin(BYTE* data, int* length);
  // 90 CA: an application with settings[0] as key settings and settings[1] as the number
  // of keys (0x2B and 0x03 for the ones not given; settingsLength 0 to 2).
  bool CreateApplication(BYTE* aid, BYTE* settings, int settingsLength);
  // 90 BD: one answer's data. An answer of 91 AF (further frames) delivers its data and
  // returns false: it is a partial read.
  bool ReadData(BYTE file, DWORD offset, DWORD length, BYTE* out, int* outLength);
  // 90 3D: *dataLength bytes (at most 243) with the length field `length`, which must not
  // exceed the data sent. Done on 91 00 only.
  bool WriteData(BYTE file, DWORD offset, DWORD length, BYTE* data, int* dataLength);
  // 90 C7; done on 91 00 only.
  bool Commit();
  // The caller's bytes through Transmit; 1 or 0.
  int TransferCommand(DATAFIELD* command, DATAFIELD* response);
};

}  // namespace brisco

#pragma GCC diagnostic pop
