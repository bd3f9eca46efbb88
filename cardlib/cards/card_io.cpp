#include "cardlib/cards/card_io.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "base/hex.h"
#include "base/wipe.h"

namespace brisco::detail {

bool Send(CSmartCard& card, BYTE cla, BYTE ins, BYTE p1, BYTE p2, const os::SecretBytes& data,
          int le) {
  if (card.m_hCard == 0 || data.size() > kMaxLc || le < -1 || le > 256) return false;
  // Sized once and filled in place.
  const size_t lc = data.empty() ? 0 : 1 + data.size();
  os::SecretBytes command(4 + lc + (le >= 0 ? 1 : 0));
  command[0] = cla;
  command[1] = ins;
  command[2] = p1;
  command[3] = p2;
  if (lc != 0) {
    command[4] = static_cast<BYTE>(data.size());
    std::memcpy(command.data() + 5, data.data(), data.size());
  }
  if (le >= 0) command.back() = static_cast<BYTE>(le & 0xFF);
  return SendRaw(card, std::move(command));
}

bool Send(CSmartCard& card, BYTE cla, BYTE ins, BYTE p1, BYTE p2, int le) {
  return Send(card, cla, ins, p1, p2, os::SecretBytes{}, le);
}

bool SendRaw(CSmartCard& card, os::SecretBytes command) {
  if (card.m_hCard == 0 || command.empty()) return false;
  return card.Transmit(command.data(), static_cast<int>(command.size()), card.ucResponse,
                       &card.iResponseLen) != 0;
}

DWORD StatusWord(const CSmartCard& card) {
  const int n = card.iResponseLen;
  if (n < 2 || n > kResponseBufferSize) return 0;
  return static_cast<DWORD>(card.ucResponse[n - 2]) << 8 | card.ucResponse[n - 1];
}

Outcome Judge(DWORD sw) {
  if (sw == 0) return Outcome::kNoAnswer;
  const BYTE sw2 = static_cast<BYTE>(sw & 0xFF);
  switch (sw >> 8) {
    case 0x90: return sw2 == 0x00 ? Outcome::kAccepted : Outcome::kRefused;
    case 0x61: return Outcome::kMoreData;
    case 0x63: return sw2 != 0x00 ? Outcome::kTriesLeft : Outcome::kRefused;
    case 0x6A: return sw2 == 0x88 ? Outcome::kNotFound : Outcome::kRefused;
    default: return Outcome::kRefused;
  }
}

int DataLength(const CSmartCard& card) {
  return card.iResponseLen >= 2 ? card.iResponseLen - 2 : 0;
}

std::wstring DataHex(const CSmartCard& card) {
  return CSmartCard::ConBcdToAscii(card.ucResponse, DataLength(card));
}

bool CopyData(const CSmartCard& card, BYTE* out, int* length, int capacity) {
  const int n = DataLength(card);
  if (out == nullptr || length == nullptr || n > capacity) return false;
  if (n > 0) std::memcpy(out, card.ucResponse, static_cast<size_t>(n));
  *length = n;
  return true;
}

std::optional<os::SecretBytes> HexBytes(const std::wstring& text) {
  os::SecretBytes out;
  if (!ParseHexBytes(text, kHexDigitsOnly, &out)) return std::nullopt;
  return out;
}

std::optional<os::SecretBytes> HexExact(const std::wstring& text, size_t bytes) {
  if (text.size() != 2 * bytes) return std::nullopt;
  return HexBytes(text);
}

bool PinField(const std::wstring& pin, os::SecretBytes* field) {
  if (pin.size() > kPinFieldBytes) return false;
  field->assign(kPinFieldBytes, 0xFF);
  for (size_t i = 0; i < pin.size(); ++i) (*field)[i] = static_cast<BYTE>(pin[i] & 0xFF);
  return true;
}

bool VerifyPin(CSmartCard& card, std::wstring& pin, BYTE reference) {
  constexpr BYTE kInsVerify = 0x20;
  os::SecretBytes field;
  const bool empty = pin.empty();
  const bool fits = PinField(pin, &field);
  WipeText(pin);
  if (card.m_hCard == 0 || !fits) return false;
  const bool sent = empty ? Send(card, 0x00, kInsVerify, 0x00, reference, 0x00)
                          : Send(card, 0x00, kInsVerify, 0x00, reference, field);
  // A PIN command's answer is the status word alone.
  if (!sent || card.iResponseLen != 2) return false;
  switch (Judge(card)) {
    case Outcome::kAccepted: return true;
    case Outcome::kTriesLeft: pin = TriesLeft(StatusWord(card)); return false;
    default: return false;
  }
}

std::wstring TriesLeft(DWORD sw) {
  const BYTE tries = static_cast<BYTE>(sw & 0x0F);
  return LowerHex(&tries, 1, true);
}

bool PinChangeAnswer(const CSmartCard& card, std::wstring& first) {
  if (card.iResponseLen == 2 && Accepted(card)) return true;
  WipeText(first);
  return false;
}

bool GetChallenge(CSmartCard& card, BYTE length) {
  constexpr BYTE kInsGetChallenge = 0x84;
  return length != 0 && Send(card, 0x00, kInsGetChallenge, 0x00, 0x00, length) &&
         Accepted(card) && DataLength(card) == length;
}

bool TakeSerial(CSmartCard& card, std::wstring& serial) {
  const int n = DataLength(card);
  if (n < 1) return false;  // 90 00 alone names nothing
  std::memset(card.ucSerialNumber, 0, sizeof(card.ucSerialNumber));
  std::memcpy(card.ucSerialNumber, card.ucResponse,
              std::min(static_cast<size_t>(n), sizeof(card.ucSerialNumber)));
  serial = DataHex(card);
  return true;
}

bool ReadUid(CSmartCard& card, std::wstring& serial) {
  constexpr BYTE kClaReader = 0xFF;
  constexpr BYTE kInsGetData = 0xCA;
  return Send(card, kClaReader, kInsGetData, 0x00, 0x00, 0x00) && Accepted(card) &&
         TakeSerial(card, serial);
}

std::wstring LowerHex(const BYTE* bytes, size_t length, bool leadingZero) {
  if (leadingZero) return WideHexText(bytes, length, HexCase::kLower);
  std::wstring text;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] >= 0x10) text.push_back(HexDigitChar(bytes[i] >> 4, HexCase::kLower));
    text.push_back(HexDigitChar(bytes[i], HexCase::kLower));
  }
  return text;
}

}  // namespace brisco::detail
