// What a PC/SC part 3 contactless reader answers by itself, whatever card is on it: the
// pseudo-APDUs of class FF. Shared by the emulators of contactless cards.
#pragma once

#include <cstdint>

#include "sim/card.h"
#include "sim/iso7816_card.h"

namespace sim::contactless {

inline constexpr uint8_t kClaReader = 0xFF;
inline constexpr uint8_t kInsGetData = 0xCA;
inline constexpr uint8_t kInsLoadKeys = 0x82;
inline constexpr uint8_t kInsGeneralAuthenticate = 0x86;
inline constexpr uint8_t kInsReadBinary = 0xB0;
inline constexpr uint8_t kInsUpdateBinary = 0xD6;

// Status words of the reader's pseudo-APDUs (PC/SC part 3, storage-card commands).
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndOfData = 0x6282;        // fewer bytes than Le
inline constexpr uint16_t kNoInformation = 0x6300;    // e.g. the card refused the key
inline constexpr uint16_t kMemoryFailure = 0x6581;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kCommandIncompatible = 0x6981;
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kReaderKeyNotSupported = 0x6983;  // LOAD KEYS
inline constexpr uint16_t kKeyNotUsable = 0x6984;           // GENERAL AUTHENTICATE
inline constexpr uint16_t kSecuredNotSupported = 0x6985;    // LOAD KEYS
inline constexpr uint16_t kNotAllowed = 0x6986;             // READ/UPDATE: access refused
inline constexpr uint16_t kKeyTypeUnknown = 0x6986;         // GENERAL AUTHENTICATE
inline constexpr uint16_t kVolatileNotAvailable = 0x6986;   // LOAD KEYS
inline constexpr uint16_t kNonVolatileNotAvailable = 0x6987;
inline constexpr uint16_t kKeyNumberInvalid = 0x6988;
inline constexpr uint16_t kKeyLengthWrong = 0x6989;
inline constexpr uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr uint16_t kAddressNotFound = 0x6A82;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
}  // namespace sw

Bytes Status(uint16_t sw);
Bytes WithStatus(Bytes data, uint16_t sw);

// GET DATA (FF CA P1 P2 Le): P1 00 the card's UID, P1 01 its historical bytes (none when
// historical is empty: function not supported). Le 00 takes all; a shorter Le gets 6C XX
// with the length, a longer one the bytes and 62 82.
Bytes GetData(const Apdu& apdu, const Bytes& uid, const Bytes& historical);

}  // namespace sim::contactless
