#include "cardlib/cards/desfire_card.h"

#include "cardlib/cards/card_io.h"

namespace brisco {

using detail::Send;

namespace {

constexpr BYTE kClaNative = 0x90;
// DESFire native command codes.
constexpr BYTE kSelectApplication = 0x5A;
constexpr BYTE kAuthenticateLegacy = 0x0A;
constexpr BYTE kAuthenticateAes = 0xAA;
constexpr BYTE kAdditionalFrame = 0xAF;
constexpr BYTE kCreateApplication = 0xCA;
constexpr BYTE kReadData = 0xBD;
constexpr BYTE kWriteData = 0x3D;
constexpr BYTE kCommit = 0xC7;
// The native status words: 91, then the native status.
constexpr DWORD kSwDone = 0x9100;
constexpr DWORD kSwMoreFrames = 0x91AF;
constexpr BYTE kDefaultKeySettings = 0x2B;
constexpr BYTE kDefaultKeyCount = 0x03;
constexpr size_t kAidBytes = 3;

// What a native answer tells: the one reading of DESFire's status words.
enum class NativeOutcome { kDone, kMoreFrames, kRefused };

NativeOutcome NativeOutcomeOf(const CSmartCard& c) {
  switch (detail::StatusWord(c)) {
    case kSwDone: return NativeOutcome::kDone;
    case kSwMoreFrames: return NativeOutcome::kMoreFrames;
    default: return NativeOutcome::kRefused;  // any other native status, or no answer
  }
}

bool Done(const CSmartCard& c) { return NativeOutcomeOf(c) == NativeOutcome::kDone; }
bool DoneOrMore(const CSmartCard& c) { return NativeOutcomeOf(c) != NativeOutcome::kRefused; }

// A 24-bit value, least significant byte first; higher bits are dropped.
void PutLe24(os::SecretBytes* out, DWORD v) {
  out->push_back(static_cast<BYTE>(v));
  out->push_back(static_cast<BYTE>(v >> 8));
  out->push_back(static_cast<BYTE>(v >> 16));
}

bool Native(CSmartCard& c, BYTE command, const os::SecretBytes& params, bool le) {
  return Send(c, kClaNative, command, 0x00, 0x00, params, le ? 0x00 : -1);
}

}  // namespace

bool CDESfireCard::GetSerialNumber(std::wstring& serial) { return detail::ReadUid(*this, serial); }

bool CDESfireCard::SelectFile(std::wstring fileId, std::wstring& answer) {
  const auto aid = detail::HexExact(fileId, kAidBytes);
  if (m_hCard == 0 || !aid) return false;
  if (!Native(*this, kSelectApplication, *aid, true) || !Done(*this)) return false;
  answer = detail::DataHex(*this);
  return true;
}

bool CDESfireCard::Authenticate_Init(BYTE keyNumber, BYTE* out, int* length) {
  if (m_hCard == 0 || out == nullptr || length == nullptr) return false;
  return Native(*this, kAuthenticateLegacy, {keyNumber}, false) && DoneOrMore(*this) &&
         detail::CopyData(*this, out, length);
}

bool CDESfireCard::Authenticate_AES_Init(BYTE keyNumber, BYTE* out, int* length) {
  if (m_hCard == 0 || out == nullptr || length == nullptr) return false;
  return Native(*this, kAuthenticateAes, {keyNumber}, true) && DoneOrMore(*this) &&
         detail::CopyData(*this, out, length);
}

bool CDESfireCard::Authenticate_Fin(BYTE* data, int* length) {
  if (m_hCard == 0 || data == nullptr || length == nullptr || *length < 1 || *length > kMaxFinData) {
    return false;
  }
  const os::SecretBytes cryptogram(data, data + *length);
  return Native(*this, kAdditionalFrame, cryptogram, true) && Done(*this) &&
         detail::CopyData(*this, data, length);
}

bool CDESfireCard::CreateApplication(BYTE* aid, BYTE* settings, int settingsLength) {
  if (m_hCard == 0 || aid == nullptr || settingsLength < 0 || settingsLength > 2 ||
      (settingsLength > 0 && settings == nullptr)) {
    return false;
  }
  os::SecretBytes params(aid, aid + kAidBytes);
  params.push_back(settingsLength >= 1 ? settings[0] : kDefaultKeySettings);
  params.push_back(settingsLength >= 2 ? settings[1] : kDefaultKeyCount);
  return Native(*this, kCreateApplication, params, true) && Done(*this);
}

bool CDESfireCard::ReadData(BYTE file, DWORD offset, DWORD length, BYTE* out, int* outLength) {
  if (m_hCard == 0 || out == nullptr || outLength == nullptr) return false;
  os::SecretBytes params = {file};
  PutLe24(&params, offset);
  PutLe24(&params, length);
  if (!Native(*this, kReadData, params, true) || !DoneOrMore(*this) ||
      !detail::CopyData(*this, out, outLength)) {
    return false;
  }
  return Done(*this);  // 91 AF: the card holds further frames of this read
}

bool CDESfireCard::WriteData(BYTE file, DWORD offset, DWORD length, BYTE* data, int* dataLength) {
  if (m_hCard == 0 || data == nullptr || dataLength == nullptr || *dataLength < 0 ||
      *dataLength > kMaxWriteData || (length & 0xFFFFFF) > static_cast<DWORD>(*dataLength)) {
    return false;
  }
  os::SecretBytes params = {file};
  PutLe24(&params, offset);
  PutLe24(&params, length);
  params.insert(params.end(), data, data + *dataLength);
  return Native(*this, kWriteData, params, true) && Done(*this) &&
         detail::CopyData(*this, data, dataLength);
}

bool CDESfireCard::Commit() {
  return m_hCard != 0 && Native(*this, kCommit, {}, true) && Done(*this);
}

int CDESfireCard::TransferCommand(DATAFIELD* command, DATAFIELD* response) {
  if (command == nullptr || response == nullptr) return 0;
  return Transmit(command->data, command->length, response->data, &response->length);
}

}  // namespace brisco
