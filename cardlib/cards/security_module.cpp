#include "cardlib/cards/security_module.h"

#include "cardlib/cards/card_io.h"

namespace brisco {

namespace {

// SELECT by path from the MF of the identification file 00 03 (10 bytes: layout, then
// the 8-byte serial number).
constexpr BYTE kClaIso = 0x00;
constexpr BYTE kInsSelect = 0xA4;
constexpr BYTE kSelectPath = 0x08;
constexpr BYTE kSelectNoAnswer = 0x04;
constexpr int kIdentificationBytes = 10;

}  // namespace

bool CSecurityModule::GetSerialNumber(std::wstring& serial) {
  // The identification file is read with its own length, whatever the select answered.
  if (!detail::Send(*this, kClaIso, kInsSelect, kSelectPath, kSelectNoAnswer, {0x00, 0x03}) ||
      !detail::Accepted(*this)) {
    return false;
  }
  BYTE buffer[detail::kAnswerCapacity] = {};
  int length = kIdentificationBytes;
  if (!ReadBinary(buffer, &length) || length != kIdentificationBytes) return false;
  serial = detail::LowerHex(buffer + 2, 8, false);
  return true;
}

}  // namespace brisco
