// Shared helpers of the card tiles.
#include "tiles/tile_common.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/hex.h"
#include "base/wipe.h"
#include "card/smart_card.h"
#include "os/codepage.h"
#include "platform/reader.h"
#include "provider/state.h"

namespace vornik {

void ClearSerializationOutputs(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                               LPWSTR* statusText, CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) {
  if (pcpgsr != nullptr) *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
  if (pcpcs != nullptr) *pcpcs = CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION{};
  if (statusText != nullptr) *statusText = nullptr;
  if (statusIcon != nullptr) *statusIcon = CPSI_NONE;
}

SecretWString AnsiToWide(const char* text, size_t size) {
  const size_t n = strnlen(text, size);
  wchar_t buffer[260] = {};
  const int count = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, static_cast<int>(n > 259 ? 259 : n),
                                        buffer, 259);
  SecretWString out(buffer, count > 0 ? static_cast<size_t>(count) : 0);
  SecureWipe(buffer, sizeof buffer);
  return out;
}

namespace {

// WideCharToMultiByte into the ANSI code page that reports a character without its own
// form there (*lost): no best fit (Windows would store "a" for "\u0101" unreported), and
// the default-character flag. A UTF-8 code page takes neither; there only text that is no
// Unicode (a lone surrogate) is lost.
int ToAnsi(const wchar_t* text, char* out, int size, bool* lost) {
  BOOL substituted = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, out, size, nullptr, &substituted);
  if (n == 0 && (GetLastError() == ERROR_INVALID_PARAMETER || GetLastError() == ERROR_INVALID_FLAGS)) {
    n = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, text, -1, out, size, nullptr, nullptr);
    substituted = n == 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION;
  }
  *lost = substituted != FALSE;
  return n;
}

}  // namespace

int WideToAnsi(const wchar_t* text, char* out, int size) {
  std::memset(out, 0, static_cast<size_t>(size));
  if (text == nullptr || *text == L'\0') return 0;
  bool lost = false;
  const int needed = ToAnsi(text, nullptr, 0, &lost);
  if (lost) return kNotInCodePage;
  if (needed <= 1 || needed > size) return 0;  // needed counts the terminator
  ToAnsi(text, out, size, &lost);
  if (lost) {
    SecureWipe(out, static_cast<size_t>(size));
    return kNotInCodePage;
  }
  return needed - 1;
}

void TakeProviderPointer(CSampleProvider* provider, CSampleProvider** mine) {
  *mine = provider;
  g_pProvider = provider;
}

bool DropProviderPointer(CSampleProvider** mine) {
  CSampleProvider* held = *mine;
  *mine = nullptr;
  if (held == nullptr) return false;
  g_pProvider.compare_exchange_strong(held, nullptr);
  return true;
}

CSmartCard* CurrentCard() { return g_pCurrentCard; }

std::wstring CardIdValueName(const CSmartCard& card) {
  return WideHexText(card.ucCID, 8, HexCase::kLower);
}

void EndCardSequence() {
  CSmartCard* card = g_pCurrentCard;
  if (card != nullptr) {
    // A session that was left without reset on the way (the watch thread's stop, a
    // transaction's end) is opened once more, so that the reset reaches the card. The
    // reader is the one of the sequence, whatever a restarted watch thread has seen yet;
    // a card gone from it needs no reset.
    std::wstring name;
    if (card->hnd_Card == 0 && Reader().CurrentReaderName(name))
      card->ConnectCard(name.c_str(), false);
    card->DisConnectCardReset();
  }
  g_bSequenceOpen = false;
  g_bCardDetected = false;
}

void LeaveCardSequence() {
  CSmartCard* card = g_pCurrentCard;
  if (card != nullptr) card->DisConnectCard();
  g_bSequenceOpen = false;
  g_bCardDetected = false;
}

}  // namespace vornik
