// CCM5x21Reader: the CM5x21 family of contactless readers. Reads the reader's 8-byte
// serial number and reads and writes the reader's I2C memory (a serial EEPROM at device
// address 0xAE/0xAF) through vendor control codes sent with SCardControl on a direct
// connection to the reader (no card needed). Also a small stream cipher over a 16-byte
// key for data a client keeps in that memory, and the RC4 key schedule on a 256-byte
// table.
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/reader/reader.h"

namespace brisco {

class BRISCO_API CCM5x21Reader : public CReader {
 public:
  CCM5x21Reader();
  ~CCM5x21Reader();
  CCM5x21Reader(const CCM5x21Reader& other);
  CCM5x21Reader& operator=(const CCM5x21Reader& other);

  // Windows smart-card control codes (SCARD_CTL_CODE(n) = 0x00310000 | n * 4).
  static constexpr DWORD kCtlReadSerial = 0x00310000u | (3206u << 2);  // 0x313218
  static constexpr DWORD kCtlI2C = 0x00310000u | (3106u << 2);         // 0x313088
  // Data is written from this I2C address on; the first frame fills up to 0x10.
  static constexpr BYTE kI2CDataAddress = 0x0A;
  // The most WriteI2C takes: 0x0A + 246 = 0x100, the end of the one-byte address space.
  static constexpr int kMaxI2CWrite = 0x100 - kI2CDataAddress;

  // Reads the 8-byte serial number into m_ReaderSerial[0..7].
  bool ReadCM5321SerNum();
  // Writes length bytes (6 to 246) from I2C address 0x0A on.
  void WriteI2C(BYTE* data, int length);
  // Reads 8 bytes from I2C address 0x0A into out.
  void ReadI2CMem(BYTE* out);
  // A stream cipher on a 16-byte state; key's bytes are set to odd parity in place.
  // Returns 1 (0 for a missing buffer or a negative length). The same call decrypts.
  int encryptBuffer(BYTE* key, BYTE* data, int length, BYTE* out, int* outLength);
  int decryptBuffer(BYTE* key, BYTE* data, int length, BYTE* out, int* outLength);

  std::wstring m_sCMReaderName;
  BYTE m_SBox[256];

 protected:
  // RC4 key schedule of m_SBox with key's bytes up to its terminating zero. 0, or -1 for
  // a missing or empty key (nothing changes).
  int initializeSBox(const BYTE* key);
};

}  // namespace brisco
