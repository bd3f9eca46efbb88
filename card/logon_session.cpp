#include "card/logon_session.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <thread>

#include "card/card_objects.h"
#include "card/smart_card.h"
#include "os/codepage.h"

namespace vornik {

namespace {

// A status-change wait is cut into slices, so that readers plugged in meanwhile are
// listed again.
constexpr DWORD kWaitSliceMs = 1000;

bool HasCard(DWORD state) {
  return (state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_MUTE) == 0;
}

std::string Utf8Of(const wchar_t* text) { return os::WideToMultiByte(CP_UTF8, text); }

}  // namespace

LONG ListReaderNames(SCARDCONTEXT context, std::vector<std::wstring>* names) {
  names->clear();
  DWORD length = 0;
  os::PcscApi& api = os::Pcsc();
  LONG rc = api.SCardListReadersW(context, nullptr, nullptr, &length);
  if (rc == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
  if (rc != SCARD_S_SUCCESS) return rc;
  if (length == 0) return SCARD_S_SUCCESS;
  std::vector<wchar_t> buffer(length + 1, L'\0');
  rc = api.SCardListReadersW(context, nullptr, buffer.data(), &length);
  if (rc == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
  if (rc != SCARD_S_SUCCESS) return rc;
  for (const wchar_t* p = buffer.data(); p < buffer.data() + buffer.size() && *p != L'\0';
       p += std::wcslen(p) + 1) {
    names->emplace_back(p);
  }
  return SCARD_S_SUCCESS;
}

LogonCardSession::~LogonCardSession() { End(); }

CardFind LogonCardSession::Find(const std::wstring& prefix, int timeoutSeconds, bool waitForReader,
                                const std::function<void()>& onWait) {
  // One request for a context: a service that is not running is not waited for (the
  // reader context's own start waits 5 s for it, as the provider must at Windows start-up),
  // so that a caller falls back to a password at once.
  SCARDCONTEXT context = 0;
  if (os::Pcsc().SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) !=
      SCARD_S_SUCCESS) {
    return CardFind::kNoService;
  }
  reader_.hScContext = context;  // released with reader_
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool waited = false;
  for (;;) {
    std::vector<std::wstring> names;
    ListReaderNames(context, &names);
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
    if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED) return CardFind::kNoService;
    if (rc == SCARD_S_SUCCESS) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (HasCard(states[i].dwEventState)) {
          readerName_ = names[i];
          return CardFind::kFound;
        }
      }
    }
    // No reader: no card can be put into one while the prompt waits (every sudo would
    // wait the whole timeout on a machine without a reader).
    if (names.empty() && !waitForReader) return CardFind::kNoReader;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return names.empty() ? CardFind::kNoReader : CardFind::kNoCard;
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
    if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED) return CardFind::kNoService;
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
      // A failing wait (a reader going away under it) is not retried at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(slice, 100)));
    }
  }
}

CardOpen LogonCardSession::Open(bool anyCard) {
  wchar_t name[kCardNameSize + 1] = {};
  {
    CSmartCard probe(&reader_);
    if (probe.ConnectCard(readerName_.c_str(), false) != 1) return CardOpen::kFailed;
    type_ = probe.DetermineCardType(name);
    probe.DisConnectCard();
  }
  cardName_ = name;
  card_ = MakeCardObject(type_, &reader_);
  if (!card_) {
    if (IsLogonFamily(type_)) return CardOpen::kFailed;  // no memory
    if (!anyCard) return CardOpen::kUnknownCard;
    card_ = std::make_unique<CSmartCard>(&reader_);
  }
  return Reconnect() ? CardOpen::kOpen : CardOpen::kFailed;
}

bool LogonCardSession::Reconnect() {
  // The family object's own detection fills its ATR, which keys the record; a card
  // exchanged meanwhile is refused.
  checked_ = false;
  const BYTE expected = type_;
  return card_ && card_->ConnectCard(readerName_.c_str(), true) == 1 &&
         card_->DetermineCardType() == expected;
}

PinVerdict LogonCardSession::CheckPin(const BYTE* pin, int length) {
  if (!card_) return PinVerdict::kFailed;
  // A second try starts on a fresh connection: nothing of the refused one (a MIFARE
  // authentication state, a key in the reader) carries over.
  if (checked_) {
    card_->DisConnectCardReset();
    if (!Reconnect()) return PinVerdict::kFailed;
  }
  checked_ = true;
  ClearTexts();
  g_bEmptyCard = false;
  card_->SetPIN(pin, length);
  const int checked = card_->CheckPINandState();
  switch (card_->ePinCheck) {
    case PinCheck::kBlocked: return PinVerdict::kBlocked;
    case PinCheck::kWrongPin: return PinVerdict::kWrongPin;
    default: return checked == 1 ? PinVerdict::kAccepted : PinVerdict::kFailed;
  }
}

int LogonCardSession::TriesLeft() const { return card_ ? card_->iTriesLeft : -1; }

RecordRead LogonCardSession::Read() {
  if (!card_) return RecordRead::kFailed;
  if (card_->ReadCredentials() != 1) {
    card_->WipeSecrets();
    return g_bEmptyCard ? RecordRead::kEmptyCard : RecordRead::kFailed;
  }
  return RecordRead::kRead;
}

bool LogonCardSession::WriteRecord() {
  if (!card_) return false;
  ClearTexts();
  return card_->EnrollCard();
}

bool LogonCardSession::EraseRecord() {
  if (!card_) return false;
  ClearTexts();
  return card_->ResetCard();
}

void LogonCardSession::ClearTexts() {
  if (!card_) return;
  card_->wsStatusText[0] = L'\0';
  card_->wsDetailText[0] = L'\0';
}

std::string LogonCardSession::Message() const {
  if (!card_) return "";
  std::string text = Utf8Of(card_->wsStatusText);
  const std::string detail = Utf8Of(card_->wsDetailText);
  if (!detail.empty() && detail != text) text += text.empty() ? detail : " " + detail;
  return text;
}

bool LogonCardSession::PathMissing() const {
  return card_ && std::wcscmp(card_->wsStatusText, L"Configuration path missing!") == 0;
}

bool LogonCardSession::AnswerLost() const {
  // Every family sets this text when a command got no answer (a PC/SC failure, or fewer
  // bytes than a status word): the card may have carried the command out.
  return card_ && std::wcsstr(card_->wsStatusText, L"Communication error!") != nullptr;
}

void LogonCardSession::End() {
  if (!card_) return;
  card_->DisConnectCardReset();
  card_->WipeSecrets();
  card_.reset();
}

}  // namespace vornik
