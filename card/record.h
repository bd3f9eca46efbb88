// The credential record that every logon card carries: the Windows user name, domain and
// password, each as a tag-length field enciphered with the record cipher
// (crypto/record_cipher.h) under a key taken from the card itself, its ATR followed by
// its 8-byte card identifier.
//
//   80 Lu <user name, enciphered>  81 Ld <domain, enciphered>  82 Lp <password, enciphered>
//   then zero bytes up to the end of the family's credential area
//
// Each string is enciphered on its own from the cipher's initial state (so equal strings
// give equal bytes); no terminator is stored. Decoding takes the tags in any order, skips
// any other byte between fields and appends a repeated tag to the same string.
//
// These are pure functions: they need no card and no reader, so that tools and emulators
// can enroll a card image or read one back. The strings are ANSI (the system code page),
// zero-terminated, in buffers of kRecordStringSize bytes as the card objects hold them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/families.h"

namespace vornik {

inline constexpr uint8_t kRecordTagUserName = 0x80;
inline constexpr uint8_t kRecordTagDomain = 0x81;
inline constexpr uint8_t kRecordTagPassword = 0x82;

// A string's length must fit its length byte.
inline constexpr size_t kRecordFieldMax = 255;
// In-memory strings: 259 bytes and the terminator. Decoding drops what does not fit.
inline constexpr size_t kRecordStringSize = 260;
// The ATR as the card objects keep it, and the card identifier.
inline constexpr size_t kAtrMax = 32;
inline constexpr size_t kCardIdSize = 8;
inline constexpr size_t kRecordKeyMax = kAtrMax + kCardIdSize;

// The area size of a card type (card/families.h); 0 for a type without a credential area
// (PROTOS, idCOS, unknown).
size_t CredentialAreaSize(uint8_t cardType);

enum class RecordResult {
  kOk,
  kNoKey,          // no ATR (length 0 or above kAtrMax) or no identifier: nothing to key with
  kStringTooLong,  // a string above kRecordFieldMax bytes (or without terminator)
  kTooLarge,       // the encoded record does not fit the area
  kDamaged,        // a field runs past the end of the data read
};

// 6 + the three string lengths (each up to its terminator, at most kRecordStringSize).
size_t EncodedRecordLength(const char* userName, const char* domain, const char* password);

// Encodes the three strings into `area` (areaSize bytes, the family's credential area):
// the record from offset 0, zero bytes after it. On any result but kOk the area is all
// zeros. *encodedLength (optional) receives the record's length without the zero fill.
RecordResult EncodeRecord(const uint8_t* atr, size_t atrLength, const uint8_t* cardId,
                          size_t cardIdLength, const char* userName, const char* domain,
                          const char* password, uint8_t* area, size_t areaSize,
                          size_t* encodedLength = nullptr);

// Decodes `length` bytes read from a credential area into the three strings (each a
// buffer of kRecordStringSize bytes, cleared first). No byte at or past data[length] is
// read. On any result but kOk the three strings are left empty.
RecordResult DecodeRecord(const uint8_t* atr, size_t atrLength, const uint8_t* cardId,
                          size_t cardIdLength, const uint8_t* data, size_t length,
                          char* userName, char* domain, char* password);

// What counts as a card not yet enrolled: the first 10 bytes of its credential area.
enum class EmptyArea {
  kZeros,         // all 0x00 (logon check of SICRYPT, QVBA, DESFire; an erased card)
  kOnes,          // all 0xFF (logon check of MIFARE: a new MIFARE Classic block)
  kZerosOrOnes,   // either (decoding, every family)
};
inline constexpr size_t kEmptyCheckLength = 10;
// False for fewer than kEmptyCheckLength bytes.
bool IsEmptyArea(const uint8_t* area, size_t length, EmptyArea rule);

// Card identifiers of the contactless families and of JCOP:
// MIFARE Classic: the 4-byte UID twice.
void MifareCardId(const uint8_t uid[4], uint8_t cardId[kCardIdSize]);
// DESFire: the 7-byte UID and one zero byte.
void DesfireCardId(const uint8_t uid[7], uint8_t cardId[kCardIdSize]);
// JCOP: CPLC bytes 10 to 17 (IC fabrication date, IC serial number, IC batch identifier),
// which are bytes 13 to 20 of the GET DATA 9F 7F answer after its tag 9F 7F and length.
inline constexpr size_t kCplcCardIdOffset = 13;
// False when `answer` (without its status word) is shorter than the bytes taken.
bool QvbaCardId(const uint8_t* answer, size_t answerLength, uint8_t cardId[kCardIdSize]);

}  // namespace vornik
