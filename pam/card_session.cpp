#include "pam/card_session.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string_view>

#include "card/families.h"
#include "card/pin_text.h"
#include "card/record.h"
#include "card/smart_card.h"
#include "os/codepage.h"
#include "os/registry.h"
#include "platform/log.h"

namespace vornik::pam {

namespace {

std::string AnsiToUtf8(const char* text) {
  return os::WideToMultiByte(CP_UTF8, os::MultiByteToWide(CP_ACP, text));
}

std::string WideToUtf8(const wchar_t* text) { return os::WideToMultiByte(CP_UTF8, text); }

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void SecretText::assign(const char* text, size_t length) {
  clear();
  std::vector<char, os::WipingAllocator<char>> next(length + 1, '\0');
  if (length > 0) std::memcpy(next.data(), text, length);
  bytes_.swap(next);
}

void SecretText::clear() {
  SecureWipe(bytes_.data(), bytes_.size());
  bytes_.assign(1, '\0');
}

CardSession::CardSession() {
  // The card layer's diagnostic log follows the "Debug" setting, as in the provider.
  BYTE value[1] = {};
  DWORD type = REG_BINARY;
  DWORD length = sizeof value;
  SetLogSwitch(session_.Reader().ReadFromRegEx(kConfigKey, &type, value, &length, L"Debug", false) &&
               length == 1 && value[0] != 0);
}

FindResult CardSession::Find(const std::string& readerPrefix, int timeoutSeconds,
                             bool waitForReader, const std::function<void()>& onWait) {
  return session_.Find(os::MultiByteToWide(CP_UTF8, readerPrefix), timeoutSeconds, waitForReader, onWait);
}

std::string CardSession::ReaderName() const { return WideToUtf8(session_.ReaderName().c_str()); }

OpenResult CardSession::Open() { return session_.Open(); }

const char* CardSession::FamilyName() const {
  return session_.Card() != nullptr ? FamilyNameOfType(session_.Type()) : "unknown";
}

CheckResult CardSession::Check(const SecretText& typed, bool hex) {
  if (session_.Card() == nullptr) return CheckResult::kFailed;
  BYTE pin[kPinMax] = {};
  int length = 0;
  switch (ConvertPinUtf8(std::string_view(typed.c_str(), typed.size()), hex, pin, &length)) {
    case PinTextRefusal::kNotHex: return CheckResult::kBadHex;
    case PinTextRefusal::kNotUtf8: return CheckResult::kBadText;
    case PinTextRefusal::kNone: break;
  }
  if (length > kPinMax) return CheckResult::kTooLong;
  if (length == 0) return CheckResult::kEmpty;
  const PinVerdict verdict = session_.CheckPin(pin, length);
  SecureWipe(pin, sizeof pin);
  switch (verdict) {
    case PinVerdict::kAccepted: return CheckResult::kAccepted;
    case PinVerdict::kBlocked: return CheckResult::kBlocked;
    case PinVerdict::kWrongPin: return CheckResult::kWrongPin;
    case PinVerdict::kFailed: break;
  }
  return CheckResult::kFailed;
}

ReadResult CardSession::Read(CardAccount* account) {
  if (const ReadResult read = session_.Read(); read != ReadResult::kRead) return read;
  CSmartCard* card = session_.Card();
  account->user = AnsiToUtf8(card->sUserName);
  account->domain = AnsiToUtf8(card->sDomain);
  // The password from ANSI to UTF-8 through fixed buffers that are wiped.
  wchar_t wide[kRecordStringSize] = {};
  char utf8[kRecordStringSize * 4] = {};
  const int chars = MultiByteToWideChar(CP_ACP, 0, card->sPassword, -1, wide, kRecordStringSize);
  const int bytes = chars > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8,
                                                    nullptr, nullptr)
                              : 0;
  account->password.assign(utf8, bytes > 0 ? static_cast<size_t>(bytes - 1) : 0);
  SecureWipe(wide, sizeof wide);
  SecureWipe(utf8, sizeof utf8);
  card->WipeSecrets();
  return bytes > 0 ? ReadResult::kRead : ReadResult::kFailed;
}

std::string CardSession::Message() const { return session_.Message(); }

std::string CardSession::ConfigurationCause() const {
  if (!session_.PathMissing()) return "";
  const CardFamily* family = FamilyOfType(session_.Type());
  const std::string value = family != nullptr ? WideToUtf8(family->pathValue) : "?";
  const auto status = static_cast<DWORD>(session_.Reader().lLastError.load());
  std::string why;
  switch (status) {
    case ERROR_FILE_NOT_FOUND: why = "is not set"; break;
    case ERROR_BUSY: why = "was not read: the hive is busy, locked by another process"; break;
    case ERROR_SUCCESS: why = "does not fit the card family"; break;
    default: {
      const std::string text = WideToUtf8(os::SystemMessageText(status).c_str());
      why = "was not read" + (text.empty() ? std::string() : ": " + text);
    }
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
  return "the \"" + value + "\" value of HKEY_LOCAL_MACHINE\\" + WideToUtf8(kConfigKey) + " " +
         why + " (registry status " + code + ")";
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

bool NamesAccount(const std::string& text, const std::string& user, const std::string& domain) {
  if (text == user) return true;
  if (const size_t slash = text.find('\\'); slash != std::string::npos) {
    return SameName(text.substr(0, slash), domain) && text.substr(slash + 1) == user;
  }
  if (const size_t at = text.rfind('@'); at != std::string::npos) {
    return text.substr(0, at) == user && SameName(text.substr(at + 1), domain);
  }
  return false;
}

}  // namespace vornik::pam
