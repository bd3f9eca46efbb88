#include "cardlib/cards/protos.h"

#include <algorithm>
#include <cstring>

#include "cardlib/cards/card_io.h"

namespace brisco {

using detail::HexBytes;
using detail::HexExact;
using detail::Send;
using detail::Accepted;
using detail::WipeOnExit;

namespace {

constexpr BYTE kClaIso = 0x00;
constexpr BYTE kClaModule = 0x90;
// ISO/IEC 7816-4 instructions.
constexpr BYTE kInsUnblock = 0x22;  // the module's reset of the retry counter
constexpr BYTE kInsGetChallenge = 0x84;  // CalculateDES_MAC
constexpr BYTE kInsChangePin = 0x24;
constexpr BYTE kInsInternalAuthenticate = 0x88;
constexpr BYTE kInsExternalAuthenticate = 0x82;
constexpr BYTE kInsStatus = 0x3C;
constexpr BYTE kInsSelect = 0xA4;
// The module's own instructions (class 90).
constexpr BYTE kInsInitializeKeySystem = 0xC0;
constexpr BYTE kInsLoadKey = 0xC4;
constexpr BYTE kInsLoadExportKey = 0xC2;
constexpr BYTE kInsGenerateKey = 0xA2;
constexpr BYTE kInsGenerateKeyPair = 0xFC;
constexpr BYTE kInsExportKey = 0xA0;
constexpr BYTE kInsImportKey = 0xD8;
constexpr BYTE kInsGetKeyAttributes = 0x70;
constexpr BYTE kInsChangeKeyAttributes = 0x76;
constexpr BYTE kInsAesMac = 0xD2;
constexpr BYTE kInsDesfireStep1 = 0x0A;
constexpr BYTE kInsDesfireStep2 = 0x0C;
constexpr BYTE kInsDesfireCrypto = 0x0E;
constexpr BYTE kInsReset = 0xAC;
// Tags of the data elements.
constexpr BYTE kTagKeyReference = 0x90;
constexpr BYTE kTagKeyAttributes = 0x92;
constexpr BYTE kTagCardData = 0x94;
constexpr BYTE kTagInitialValue = 0x95;
constexpr BYTE kTagData = 0x85;
constexpr BYTE kTagSecondData = 0x96;

constexpr size_t kKeyReferenceBytes = 2;
constexpr size_t kAttributeBytes = 16;
constexpr size_t kGenerateKeyBytes = 28;
constexpr size_t kExportDataBytes = 16;
constexpr size_t kMinChallenge = 8;
constexpr size_t kAesBlock = 16;
constexpr BYTE kModeSingle = 0x00;
constexpr BYTE kModeDouble = 0xFF;
constexpr BYTE kSerialStatus = 0x02;

void Append(os::SecretBytes* out, const os::SecretBytes& bytes) {
  out->insert(out->end(), bytes.begin(), bytes.end());
}

void Element(os::SecretBytes* out, BYTE tag, const os::SecretBytes& value) {
  out->push_back(tag);
  out->push_back(static_cast<BYTE>(value.size()));
  Append(out, value);
}

// 90 02 r1 r2 from a 4-digit key reference text.
bool KeyReference(const std::wstring& text, os::SecretBytes* out) {
  const auto ref = HexExact(text, kKeyReferenceBytes);
  if (!ref) return false;
  Element(out, kTagKeyReference, *ref);
  return true;
}

// A key or data text: an even number of hex digits, at least one byte.
std::optional<os::SecretBytes> Payload(const std::wstring& text) {
  auto bytes = HexBytes(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// The data of the PIN commands that carry two PIN fields: 08 field 08 field. False when a
// PIN is too long.
bool TwoPins(const std::wstring& first, const std::wstring& second, os::SecretBytes* data) {
  os::SecretBytes a, b;
  if (!detail::PinField(first, &a) || !detail::PinField(second, &b)) return false;
  data->push_back(static_cast<BYTE>(a.size()));
  Append(data, a);
  data->push_back(static_cast<BYTE>(b.size()));
  Append(data, b);
  return true;
}

bool PinChange(CSmartCard& c, BYTE ins, BYTE p1, BYTE reference, std::wstring& first,
               const std::wstring& second) {
  os::SecretBytes data;
  if (c.m_hCard == 0 || !TwoPins(first, second, &data)) return false;
  return Send(c, kClaIso, ins, p1, reference, data) && detail::PinChangeAnswer(c, first);
}

}  // namespace

bool CProtos::GetSerialNumber(std::wstring& serial) {
  return Send(*this, kClaIso, kInsStatus, kSerialStatus, 0x00) && Accepted(*this) &&
         detail::TakeSerial(*this, serial);
}

bool CProtos::VerifyPIN(std::wstring& pin, BYTE reference) {
  return detail::VerifyPin(*this, pin, reference);
}

bool CProtos::GenerateRandom(std::wstring& out, BYTE length) {
  if (!detail::GetChallenge(*this, length)) return false;
  out = detail::DataHex(*this);
  return true;
}

bool CProtos::GenerateRandom(BYTE* out, BYTE length) {
  if (out == nullptr) return false;
  std::memset(out, 0, length);
  std::wstring text;
  WipeOnExit wipe(text);
  if (!GenerateRandom(text, length)) return false;
  const auto bytes = HexExact(text, length);
  if (!bytes) return false;
  std::memcpy(out, bytes->data(), length);
  return true;
}

bool CProtos::SelectFile(std::wstring fileId, std::wstring& answer) {
  const auto fid = HexExact(fileId, 2);
  if (m_hCard == 0 || !fid) return false;
  if (!Send(*this, kClaIso, kInsSelect, 0x08, 0x04, *fid) || !Accepted(*this)) return false;
  answer = detail::DataHex(*this);
  return true;
}

bool CProtos::InitializeKeySystem(BYTE mode, BYTE* data, std::wstring& answer) {
  if (m_hCard == 0 || data == nullptr || (mode != kModeSingle && mode != kModeDouble)) return false;
  const size_t n = mode == kModeSingle ? 16 : 32;
  if (!Send(*this, kClaModule, kInsInitializeKeySystem, mode, 0x00, os::SecretBytes(data, data + n)) ||
      !Accepted(*this)) {
    return false;
  }
  if (mode == kModeSingle) answer = detail::DataHex(*this);
  return true;
}

bool CProtos::LoadKey(BYTE slot, std::wstring header, std::wstring key) {
  WipeOnExit wipeKey(key);
  const auto head = HexExact(header, 2);
  const auto value = Payload(key);
  if (m_hCard == 0 || !head || !value) return false;
  os::SecretBytes data = *head;
  Append(&data, *value);
  return Send(*this, kClaModule, kInsLoadKey, slot, 0x00, data) && Accepted(*this);
}

bool CProtos::LoadExportKey(BYTE p1, BYTE p2, std::wstring key) {
  WipeOnExit wipeKey(key);
  const auto value = Payload(key);
  if (m_hCard == 0 || !value) return false;
  return Send(*this, kClaModule, kInsLoadExportKey, p1, p2, *value) && Accepted(*this);
}

bool CProtos::GenerateKey(std::wstring data) {
  WipeOnExit wipe(data);
  const auto bytes = HexExact(data, kGenerateKeyBytes);
  if (m_hCard == 0 || !bytes) return false;
  return Send(*this, kClaModule, kInsGenerateKey, 0x00, 0x00, *bytes) && Accepted(*this);
}

bool CProtos::GenerateKeyPair(std::wstring data) {
  WipeOnExit wipe(data);
  const auto bytes = Payload(data);
  if (m_hCard == 0 || !bytes) return false;
  return Send(*this, kClaModule, kInsGenerateKeyPair, 0x00, 0x00, *bytes) && Accepted(*this);
}

bool CProtos::ExportKey(BYTE p1, BYTE p2, std::wstring keyReference, std::wstring initialValue,
                        std::wstring data, std::wstring secondKeyReference,
                        std::wstring keyAttributes, std::wstring& answer) {
  WipeOnExit wipeIv(initialValue), wipeData(data);
  os::SecretBytes elements;
  if (m_hCard == 0 || !KeyReference(keyReference, &elements)) return false;
  if (p1 != 0xFF) {
    const auto iv = HexBytes(initialValue);
    const auto block = data.empty() ? os::SecretBytes(kExportDataBytes, 0x00)
                                    : HexExact(data, kExportDataBytes).value_or(os::SecretBytes{});
    const auto second = secondKeyReference.empty()
                            ? os::SecretBytes(kKeyReferenceBytes, 0x00)
                            : HexExact(secondKeyReference, kKeyReferenceBytes).value_or(os::SecretBytes{});
    if (!iv || block.size() != kExportDataBytes || second.size() != kKeyReferenceBytes) return false;
    Element(&elements, kTagInitialValue, *iv);
    Element(&elements, kTagCardData, block);
    Element(&elements, kTagKeyReference, second);
    if (keyAttributes.empty()) {
      elements.insert(elements.end(), 2 + kAttributeBytes, 0x00);
    } else {
      const auto attributes = HexExact(keyAttributes, kAttributeBytes);
      if (!attributes) return false;
      Element(&elements, kTagKeyAttributes, *attributes);
    }
  }
  if (!Send(*this, kClaModule, kInsExportKey, p1, p2, elements) || !Accepted(*this)) return false;
  answer = detail::DataHex(*this);
  return true;
}

bool CProtos::ImportKey(BYTE p2, std::wstring blob) {
  WipeOnExit wipe(blob);
  const auto bytes = Payload(blob);
  if (m_hCard == 0 || !bytes) return false;
  return Send(*this, kClaModule, kInsImportKey, 0x00, p2, *bytes) && Accepted(*this);
}

bool CProtos::GetKeyAttributes(std::wstring keyReference, std::wstring& answer) {
  os::SecretBytes data;
  if (m_hCard == 0 || !KeyReference(keyReference, &data)) return false;
  if (!Send(*this, kClaModule, kInsGetKeyAttributes, 0x00, 0x00, data) || !Accepted(*this)) return false;
  answer = detail::DataHex(*this);
  return true;
}

bool CProtos::ChangeKeyAttributes(std::wstring keyReference, std::wstring& attributes) {
  os::SecretBytes data;
  const auto record = HexExact(attributes, kAttributeBytes);
  if (m_hCard == 0 || !record || !KeyReference(keyReference, &data)) return false;
  Element(&data, kTagKeyAttributes, *record);
  return Send(*this, kClaModule, kInsChangeKeyAttributes, 0x00, 0x00, data) && Accepted(*this);
}

bool CProtos::CalculateDES_MAC(BYTE*, int* length, unsigned short*) {
  if (m_hCard == 0 || length == nullptr) return false;
  return Send(*this, kClaIso, kInsGetChallenge, 0x00, 0x00, *length & 0xFF) && Accepted(*this);
}

bool CProtos::CalculateAES_MAC(BYTE* data, int* length, unsigned short keyReference,
                               BYTE* initialValue, std::wstring& answer, BYTE p1) {
  if (m_hCard == 0 || data == nullptr || length == nullptr || *length < 0 ||
      *length % static_cast<int>(kAesBlock) != 0) {
    return false;
  }
  os::SecretBytes elements;
  Element(&elements, kTagKeyReference,
          {static_cast<BYTE>(keyReference >> 8), static_cast<BYTE>(keyReference & 0xFF)});
  Element(&elements, kTagInitialValue,
          initialValue != nullptr ? os::SecretBytes(initialValue, initialValue + kAesBlock)
                                  : os::SecretBytes{});
  if (*length > static_cast<int>(detail::kMaxLc)) return false;  // no one-byte length for it
  Element(&elements, kTagData, os::SecretBytes(data, data + *length));
  if (!Send(*this, kClaModule, kInsAesMac, p1, 0x00, elements) || !Accepted(*this)) return false;
  answer = detail::DataHex(*this);
  return true;
}

bool CProtos::DESfireAuthStep1(std::wstring keyReference, BYTE* cardData, unsigned int length,
                               BYTE* out) {
  os::SecretBytes data;
  if (m_hCard == 0 || cardData == nullptr || out == nullptr || length == 0 ||
      length > detail::kMaxLc || !KeyReference(keyReference, &data)) {
    return false;
  }
  Element(&data, kTagCardData, os::SecretBytes(cardData, cardData + length));
  int n = 0;
  return Send(*this, kClaModule, kInsDesfireStep1, 0x00, 0x00, data) && Accepted(*this) &&
         detail::CopyData(*this, out, &n);
}

bool CProtos::DESfireAuthStep2(std::wstring keyReference, BYTE* cardData, unsigned int length) {
  os::SecretBytes data;
  if (m_hCard == 0 || cardData == nullptr || length == 0 || length > detail::kMaxLc ||
      !KeyReference(keyReference, &data)) {
    return false;
  }
  Element(&data, kTagCardData, os::SecretBytes(cardData, cardData + length));
  return Send(*this, kClaModule, kInsDesfireStep2, 0x00, 0x00, data) && Accepted(*this);
}

bool CProtos::DESfireCrypto(BYTE p2, BYTE* data, unsigned int length, BYTE* second,
                            BYTE secondLength, BYTE* out, unsigned int* outLength) {
  if (m_hCard == 0 || data == nullptr || out == nullptr || outLength == nullptr ||
      length > detail::kMaxLc) {
    return false;
  }
  os::SecretBytes elements;
  Element(&elements, kTagData, os::SecretBytes(data, data + length));
  if (second != nullptr) Element(&elements, kTagSecondData, os::SecretBytes(second, second + secondLength));
  int n = 0;
  if (!Send(*this, kClaModule, kInsDesfireCrypto, 0x00, p2, elements) || !Accepted(*this) ||
      !detail::CopyData(*this, out, &n)) {
    return false;
  }
  *outLength = static_cast<unsigned int>(n);
  return true;
}

bool CProtos::ChangePIN(std::wstring& oldPin, BYTE reference, std::wstring& newPin, BYTE p1) {
  return PinChange(*this, kInsChangePin, p1, reference, oldPin, newPin);
}

bool CProtos::UnblockPIN(std::wstring& code, BYTE reference, std::wstring& newPin) {
  return PinChange(*this, kInsUnblock, 0x00, reference, code, newPin);
}

bool CProtos::InternalAuthenticate(std::wstring& challenge, BYTE p2, BYTE p1, std::wstring second) {
  WipeOnExit wipeSecond(second);
  const auto c = HexBytes(challenge);
  if (m_hCard == 0 || !c || c->size() < kMinChallenge) return false;
  os::SecretBytes data;
  Element(&data, kTagCardData, *c);
  if (p1 != 0) {
    const auto s = HexBytes(second);
    if (!s || s->size() < kMinChallenge) return false;
    Element(&data, kTagInitialValue, *s);
  } else {
    Element(&data, kTagInitialValue, {});
  }
  if (!Send(*this, kClaIso, kInsInternalAuthenticate, p1, p2, data) || !Accepted(*this)) return false;
  challenge = detail::DataHex(*this);
  return true;
}

bool CProtos::ExternalAuthenticate(std::wstring& cryptogram, BYTE p2) {
  const auto c = HexBytes(cryptogram);
  if (m_hCard == 0 || !c || c->size() < kMinChallenge) return false;
  os::SecretBytes data = {kTagInitialValue, 0x00};
  Append(&data, *c);
  return Send(*this, kClaIso, kInsExternalAuthenticate, 0x00, p2, data) && Accepted(*this);
}

bool CProtos::GetStatus(BYTE p1, BYTE* out, int& outLength) {
  if (m_hCard == 0 || out == nullptr) return false;
  return Send(*this, kClaIso, kInsStatus, p1, 0x00) && Accepted(*this) &&
         detail::CopyData(*this, out, &outLength);
}

bool CProtos::ResetSAM() {
  return m_hCard != 0 && Send(*this, kClaModule, kInsReset, 0x00, 0x00) && Accepted(*this);
}

int CProtos::TransferCommand(DATAFIELD* command, DATAFIELD* response) {
  if (command == nullptr || response == nullptr) return 0;
  return Transmit(command->data, command->length, response->data, &response->length);
}

}  // namespace brisco
