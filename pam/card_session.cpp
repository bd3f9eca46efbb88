#include "pam/card_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "card/desfire_card.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/record.h"
#include "card/sicrypt_card.h"
#include "card/smart_card.h"
#include "os/codepage.h"
#include "os/pcsc.h"
#include "os/registry.h"
#include "platform/log.h"

namespace vornik::pam {

namespace {

// A status-change wait is cut into slices, so that readers plugged in meanwhile are
// listed again.
constexpr DWORD kWaitSliceMs = 1000;


// The readers listed now (empty when none or on a failure).
std::vector<std::wstring> ListReaders(SCARDCONTEXT context) {
  std::vector<std::wstring> names;
  DWORD length = 0;
  os::PcscApi& api = os::Pcsc();
  if (api.SCardListReadersW(context, nullptr, nullptr, &length) != SCARD_S_SUCCESS ||
      length == 0) {
    return names;
  }
  std::vector<wchar_t> buffer(length + 1, L'\0');
  if (api.SCardListReadersW(context, nullptr, buffer.data(), &length) != SCARD_S_SUCCESS) {
    return names;
  }
  for (const wchar_t* p = buffer.data(); p < buffer.data() + buffer.size() && *p != L'\0';
       p += std::wcslen(p) + 1) {
    names.emplace_back(p);
  }
  return names;
}

bool HasCard(DWORD state) {
  return (state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_MUTE) == 0;
}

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
  SetLogSwitch(reader_.ReadFromRegEx(kConfigKey, &type, value, &length, L"Debug", false) &&
               length == 1 && value[0] != 0);
}

CardSession::~CardSession() {
  if (card_) card_->DisConnectCardReset();
  card_.reset();
}

FindResult CardSession::Find(const std::string& readerPrefix, int timeoutSeconds,
                             bool waitForReader, const std::function<void()>& onWait) {
  // One request for a context: a service that is not running is not waited for (the
  // reader context's own start waits 5 s for it, as the provider must at Windows start-up),
  // so that a stack falls back to a password at once.
  SCARDCONTEXT context = 0;
  if (os::Pcsc().SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) !=
      SCARD_S_SUCCESS) {
    return FindResult::kNoService;
  }
  reader_.hScContext = context;  // released with reader_
  const std::wstring prefix = os::MultiByteToWide(CP_UTF8, readerPrefix);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool waited = false;
  for (;;) {
    std::vector<std::wstring> names = ListReaders(context);
    const DWORD readerCount = static_cast<DWORD>(names.size());
    std::erase_if(names, [&](const std::wstring& n) { return n.compare(0, prefix.size(), prefix) != 0; });
    std::vector<SCARD_READERSTATEW> states(names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i) {
      states[i].szReader = names[i].c_str();
      states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // The current state of each reader.
    LONG rc = names.empty() ? SCARD_S_SUCCESS
                            : os::Pcsc().SCardGetStatusChangeW(context, 0, states.data(),
                                                               static_cast<DWORD>(names.size()));
    if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED) return FindResult::kNoService;
    if (rc == SCARD_S_SUCCESS) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (HasCard(states[i].dwEventState)) {
          readerName_ = names[i];
          return FindResult::kFound;
        }
      }
    }
    // No reader: no card can be put into one while the prompt waits (every sudo would
    // wait the whole timeout on a machine without a reader).
    if (names.empty() && !waitForReader) return FindResult::kNoReader;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return names.empty() ? FindResult::kNoReader : FindResult::kNoCard;
    if (!waited && onWait) onWait();
    waited = true;
    // Wait for a change of these readers or of the reader list.
    for (size_t i = 0; i < names.size(); ++i) {
      states[i].dwCurrentState = rc == SCARD_S_SUCCESS ? states[i].dwEventState : SCARD_STATE_UNAWARE;
    }
    SCARD_READERSTATEW& pnp = states[names.size()];
    pnp = SCARD_READERSTATEW{};
    pnp.szReader = os::kPnPNotification;
    pnp.dwCurrentState = readerCount << 16;
    const DWORD slice = static_cast<DWORD>(std::min<long long>(left.count(), kWaitSliceMs));
    rc = os::Pcsc().SCardGetStatusChangeW(context, slice, states.data(),
                                          static_cast<DWORD>(states.size()));
    if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED) return FindResult::kNoService;
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
      // A failing wait (a reader going away under it) is not retried at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(slice, 100)));
    }
  }
}

std::string CardSession::ReaderName() const { return WideToUtf8(readerName_.c_str()); }

OpenResult CardSession::Open() {
  BYTE type = kCardTypeNone;
  {
    CSmartCard probe(&reader_);
    if (probe.ConnectCard(readerName_.c_str(), false) != 1) return OpenResult::kFailed;
    type = probe.DetermineCardType();
    probe.DisConnectCard();
  }
  switch (type) {
    case kCardTypeSicrypt: card_ = std::make_unique<CSicryptCard>(&reader_); break;
    case kCardTypeMifare: card_ = std::make_unique<CMifareCard>(&reader_); break;
    case kCardTypeDesfire: card_ = std::make_unique<CDESfireCard>(&reader_); break;
    case kCardTypeQvba: card_ = std::make_unique<CQVBACard>(&reader_); break;
    default: return OpenResult::kUnknownCard;
  }
  cardType_ = type;
  // The family object's own detection fills its ATR, which keys the record; a card
  // exchanged since the probe is refused.
  if (card_->ConnectCard(readerName_.c_str(), true) != 1 || card_->DetermineCardType() != type) {
    return OpenResult::kFailed;
  }
  return OpenResult::kOpen;
}

const char* CardSession::FamilyName() const {
  switch (cardType_) {
    case kCardTypeSicrypt: return "SICRYPT";
    case kCardTypeMifare: return "MIFARE";
    case kCardTypeDesfire: return "DESfire";
    case kCardTypeQvba: return "QVBA";
    default: return "unknown";
  }
}

CheckResult CardSession::Check(const SecretText& typed, bool hex) {
  if (!card_) return CheckResult::kFailed;
  BYTE pin[kPinMax] = {};
  int length = 0;
  if (!ConvertPin(typed, hex, pin, &length)) {
    return hex ? CheckResult::kBadHex : CheckResult::kBadText;
  }
  if (length > kPinMax) return CheckResult::kTooLong;
  if (length == 0) return CheckResult::kEmpty;

  // A second try starts on a fresh connection: nothing of the refused one (a MIFARE
  // authentication state, a key in the reader) carries over.
  if (checked_) {
    card_->DisConnectCardReset();
    if (card_->ConnectCard(readerName_.c_str(), true) != 1 ||
        card_->DetermineCardType() != cardType_) {
      SecureWipe(pin, sizeof pin);
      return CheckResult::kFailed;
    }
  }
  checked_ = true;
  card_->wsStatusText[0] = L'\0';
  card_->wsDetailText[0] = L'\0';
  g_bEmptyCard = false;
  card_->SetPIN(pin, length);
  SecureWipe(pin, sizeof pin);
  if (card_->CheckPINandState() == 1) return CheckResult::kAccepted;

  switch (card_->ePinCheck) {
    case PinCheck::kBlocked: return CheckResult::kBlocked;
    case PinCheck::kWrongPin: return CheckResult::kWrongPin;
    default: return CheckResult::kFailed;
  }
}

ReadResult CardSession::Read(CardAccount* account) {
  if (!card_) return ReadResult::kFailed;
  const int read = card_->ReadCredentials();
  if (read != 1) {
    card_->WipeSecrets();
    return g_bEmptyCard ? ReadResult::kEmptyCard : ReadResult::kFailed;
  }
  account->user = AnsiToUtf8(card_->sUserName);
  account->domain = AnsiToUtf8(card_->sDomain);
  // The password from ANSI to UTF-8 through fixed buffers that are wiped.
  wchar_t wide[kRecordStringSize] = {};
  char utf8[kRecordStringSize * 4] = {};
  const int chars = MultiByteToWideChar(CP_ACP, 0, card_->sPassword, -1, wide, kRecordStringSize);
  const int bytes = chars > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8,
                                                    nullptr, nullptr)
                              : 0;
  account->password.assign(utf8, bytes > 0 ? static_cast<size_t>(bytes - 1) : 0);
  SecureWipe(wide, sizeof wide);
  SecureWipe(utf8, sizeof utf8);
  card_->WipeSecrets();
  return bytes > 0 ? ReadResult::kRead : ReadResult::kFailed;
}

std::string CardSession::Message() const {
  if (!card_) return "";
  std::string text = WideToUtf8(card_->wsStatusText);
  const std::string detail = WideToUtf8(card_->wsDetailText);
  if (!detail.empty() && detail != text) text += text.empty() ? detail : " " + detail;
  return text;
}

std::string CardSession::ConfigurationCause() const {
  if (!card_ || std::wcscmp(card_->wsStatusText, L"Configuration path missing!") != 0) return "";
  static const char* const kValues[] = {"SICRYPT", "PROTOS", "idCOS", "MIFARE", "DESfire", "JCOP"};
  const std::string value = cardType_ >= 1 && cardType_ <= 6 ? kValues[cardType_ - 1] : "?";
  const auto status = static_cast<DWORD>(reader_.lLastError.load());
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

bool ConvertPin(const SecretText& typed, bool hex, BYTE pin[8], int* length) {
  std::memset(pin, 0, kPinMax);
  *length = 0;
  const char* text = typed.c_str();
  const size_t n = typed.size();
  if (hex) {
    // More than kPinMax bytes: counted, not converted.
    size_t count = 0;
    if (!DecodeHex(std::string_view(text, n), kHexDigitsOnly, pin, kPinMax, &count)) return false;
    *length = static_cast<int>(count);
    return true;
  }
  // Characters: UTF-8 as typed, the card receives them in the OEM code page. A text of more
  // bytes than this cannot become 8 OEM bytes or fewer.
  constexpr size_t kLongest = 8 * 4;
  if (n > kLongest) {
    *length = static_cast<int>(n);
    return true;
  }
  wchar_t wide[kLongest + 1] = {};
  char oem[kLongest * 2 + 1] = {};
  // Bytes that are not UTF-8 (a terminal in another charset) would reach the card as "?"
  // and cost a try: refused.
  const int chars =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, kLongest + 1);
  if (chars == 0) {
    SecureWipe(wide, sizeof wide);
    return false;
  }
  const int bytes = WideCharToMultiByte(CP_OEMCP, 0, wide, -1, oem, sizeof oem, nullptr, nullptr);
  *length = bytes > 0 ? bytes - 1 : 0;
  if (*length <= kPinMax) std::memcpy(pin, oem, static_cast<size_t>(*length));
  SecureWipe(wide, sizeof wide);
  SecureWipe(oem, sizeof oem);
  return true;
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
