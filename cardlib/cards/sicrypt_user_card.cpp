#include "cardlib/cards/sicrypt_user_card.h"

#include <cstring>

#include "cardlib/cards/card_io.h"

namespace brisco {

using detail::Send;
using detail::Accepted;

namespace {

constexpr BYTE kClaIso = 0x00;
constexpr BYTE kClaCard = 0x90;  // the card's own class: PIN change, counter
constexpr BYTE kInsChangePin = 0x24;
constexpr BYTE kInsSelect = 0xA4;
constexpr BYTE kInsReadBinary = 0xB0;
constexpr BYTE kInsUpdateBinary = 0xD6;
constexpr BYTE kInsReadRecord = 0xB2;
constexpr BYTE kInsDecrement = 0x30;
constexpr BYTE kInsExternalAuthenticate = 0x82;
constexpr BYTE kInsInternalAuthenticate = 0x88;
constexpr BYTE kSelectPath = 0x08;     // P1: path from the MF
constexpr BYTE kSelectNoAnswer = 0x04; // P2 as the card takes it
constexpr BYTE kRecordOne = 0x01;
constexpr BYTE kRecordOfCurrentFile = 0x04;  // P2: record number in P1, current EF
constexpr int kRecordBytes = 4;
constexpr int kIdentificationBytes = 10;  // EF 00 03: layout (2 bytes), identifier (8)

}  // namespace

bool CSICRYPTUserCard::SelectFile(BYTE* fileId, int* length) {
  if (m_hCard == 0 || fileId == nullptr || length == nullptr || *length < 1 ||
      *length > static_cast<int>(detail::kMaxLc)) {
    return false;
  }
  return Send(*this, kClaIso, kInsSelect, kSelectPath, kSelectNoAnswer,
              os::SecretBytes(fileId, fileId + *length)) &&
         Accepted(*this) && detail::CopyData(*this, fileId, length);
}

bool CSICRYPTUserCard::ReadBinary(BYTE* out, int* length) {
  if (m_hCard == 0 || out == nullptr || length == nullptr || *length < 1 || *length > 256) {
    return false;
  }
  return Send(*this, kClaIso, kInsReadBinary, 0x00, 0x00, *length) && Accepted(*this) &&
         detail::CopyData(*this, out, length, *length);
}

bool CSICRYPTUserCard::UpdateBinary(BYTE* data, int* length) {
  if (m_hCard == 0 || data == nullptr || length == nullptr || *length < 1 ||
      *length > static_cast<int>(detail::kMaxLc)) {
    return false;
  }
  return Send(*this, kClaIso, kInsUpdateBinary, 0x00, 0x00, os::SecretBytes(data, data + *length)) &&
         Accepted(*this) && detail::CopyData(*this, data, length);
}

bool CSICRYPTUserCard::ReadRecord(BYTE* out) {
  if (m_hCard == 0 || out == nullptr) return false;
  if (!Send(*this, kClaIso, kInsReadRecord, kRecordOne, kRecordOfCurrentFile, kRecordBytes) ||
      !Accepted(*this) || detail::DataLength(*this) != kRecordBytes) {
    return false;
  }
  std::memcpy(out, ucResponse, kRecordBytes);
  return true;
}

bool CSICRYPTUserCard::Decrement(BYTE* value) {
  if (m_hCard == 0 || value == nullptr) return false;
  if (!Send(*this, kClaCard, kInsDecrement, kRecordOne, kRecordOfCurrentFile,
            os::SecretBytes(value, value + kRecordBytes)) ||
      !Accepted(*this) || detail::DataLength(*this) != kRecordBytes) {
    return false;
  }
  std::memcpy(value, ucResponse, kRecordBytes);
  return true;
}

bool CSICRYPTUserCard::GenerateRandom(std::wstring& out, BYTE length) {
  if (!detail::GetChallenge(*this, length)) return false;
  out = detail::DataHex(*this);
  return true;
}

bool CSICRYPTUserCard::GenerateRandom(BYTE* out, BYTE length) {
  if (out == nullptr || !detail::GetChallenge(*this, length)) return false;
  std::memcpy(out, ucResponse, length);
  return true;
}

bool CSICRYPTUserCard::ExternalAuthenticate(BYTE p1, BYTE p2, BYTE* data, BYTE length) {
  if (m_hCard == 0 || data == nullptr || length == 0) return false;
  return Send(*this, kClaIso, kInsExternalAuthenticate, p1, p2, os::SecretBytes(data, data + length)) &&
         Accepted(*this);
}

bool CSICRYPTUserCard::InternalAuthenticate(BYTE p1, BYTE p2, BYTE* data, BYTE length) {
  if (m_hCard == 0 || data == nullptr || length == 0) return false;
  int n = 0;
  return Send(*this, kClaIso, kInsInternalAuthenticate, p1, p2, os::SecretBytes(data, data + length)) &&
         Accepted(*this) && detail::CopyData(*this, data, &n);
}

bool CSICRYPTUserCard::VerifyPIN(std::wstring& pin, BYTE reference) {
  return detail::VerifyPin(*this, pin, reference);
}

bool CSICRYPTUserCard::ChangePIN(std::wstring& oldPin, BYTE reference, std::wstring& newPin) {
  os::SecretBytes data, second;
  if (m_hCard == 0 || !detail::PinField(oldPin, &data) || !detail::PinField(newPin, &second)) {
    return false;
  }
  data.insert(data.end(), second.begin(), second.end());
  return Send(*this, kClaCard, kInsChangePin, 0x00, reference, data) &&
         detail::PinChangeAnswer(*this, oldPin);
}

bool CSICRYPTUserCard::GetSerialNumber(std::wstring& serial) {
  BYTE buffer[detail::kAnswerCapacity] = {0x00, 0x03};
  int length = 2;
  if (!SelectFile(buffer, &length)) return false;
  length = kIdentificationBytes;
  if (!ReadBinary(buffer, &length) || length != kIdentificationBytes) return false;
  serial = detail::LowerHex(buffer + 2, 8, true);
  return true;
}

}  // namespace brisco
