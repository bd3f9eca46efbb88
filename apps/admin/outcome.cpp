/*
 * Turns PC/SC status codes into the messages and exit statuses a command ends with, and prints
 * them. A status passes through Judge, which first takes what the code says by itself and asks the
 * service only when the code is ambiguous; CardLostText words the verdict and IsCardLoss reduces
 * it to a yes or no. Report is the last step: it writes a failed Outcome as text and, on request,
 * as JSON. No state is kept between calls, so an ambiguous status is looked up again each time.
 */
#include "apps/admin/outcome.h"

#include "os/text_escape.h"

#include <cstdio>

#include "os/handles.h"

namespace admin {
namespace {

std::string Code(LONG rc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(rc));
  return text;
}

// The mask keeps bits 16 to 31, so 0x80100069 gives 0x80100000 and matches, while success (0) does
// not. It also drops the sign-extended upper bits where LONG is 64 bits wide.
bool IsPcscStatus(LONG rc) { return (static_cast<unsigned long>(rc) & 0xFFFF0000u) == 0x80100000u; }

enum class Loss { kNone, kRemoved, kReset, kReaderGone, kServiceGone, kMute, kShared };

// kNone here means that the code alone does not name the cause, not that the card is fine.
Loss Direct(LONG rc) {
  switch (rc) {
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD: return Loss::kRemoved;
    case SCARD_W_RESET_CARD: return Loss::kReset;
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_NO_READERS_AVAILABLE: return Loss::kReaderGone;
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED: return Loss::kServiceGone;
    case SCARD_W_UNRESPONSIVE_CARD:
    case SCARD_W_UNPOWERED_CARD: return Loss::kMute;
    case SCARD_E_SHARING_VIOLATION: return Loss::kShared;
    default: return Loss::kNone;
  }
}

// The service's word on the card and its reader now.
Loss Probe(const std::wstring& reader, SCARDHANDLE card) {
  os::PcscApi& api = os::Pcsc();
  if (card != 0) {
    DWORD state = 0, protocol = 0, atrLength = 0, names = 0;
    // The null name and ATR buffers ask for lengths only; the return code and the state are what
    // matter here.
    const LONG rc = api.SCardStatusW(card, nullptr, &names, &state, &protocol, nullptr, &atrLength);
    if (const Loss l = Direct(rc); l != Loss::kNone) return l;
    if (rc == SCARD_S_SUCCESS && state == SCARD_ABSENT) return Loss::kRemoved;
  }
  if (reader.empty()) return Loss::kNone;
  SCARDCONTEXT context = 0;
  const LONG rc = api.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  // Other failures to get a context say nothing about the card, so they give no verdict.
  if (rc != SCARD_S_SUCCESS) return Direct(rc) == Loss::kServiceGone ? Loss::kServiceGone : Loss::kNone;
  os::ScopedContext owner(context, api);
  SCARD_READERSTATEW rs{};
  rs.szReader = reader.c_str();
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  // With a timeout of 0 and SCARD_STATE_UNAWARE the call reports the current state at once instead
  // of waiting for a change.
  const LONG status = api.SCardGetStatusChangeW(context, 0, &rs, 1);
  if (const Loss l = Direct(status); l != Loss::kNone) return l;
  if (status != SCARD_S_SUCCESS) return Loss::kNone;
  if ((rs.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0) return Loss::kReaderGone;
  if ((rs.dwEventState & SCARD_STATE_EMPTY) != 0) return Loss::kRemoved;
  return Loss::kNone;
}

Loss Judge(LONG rc, const std::wstring& reader, SCARDHANDLE card) {
  if (!IsPcscStatus(rc)) return Loss::kNone;
  const Loss direct = Direct(rc);
  return direct != Loss::kNone ? direct : Probe(reader, card);
}

}  // namespace

Outcome ServiceFailure(LONG rc) {
  if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED) {
#ifdef _WIN32
    return Failed(kExitNoCard, "no PC/SC service: the Smart Card service is not running (Windows starts it when a "
                               "reader is plugged in) (" + Code(rc) + ")");
#else
    return Failed(kExitNoCard, "no PC/SC service: pcscd is not running (" + Code(rc) + ")");
#endif
  }
  return Failed(kExitNoCard, "the PC/SC service cannot be reached (" + Code(rc) + ")");
}

std::string NoReaderMatchesText(const std::string& wanted) { return "no reader matches \"" + wanted + "\""; }
std::string NoCardInText(const std::string& reader) { return "no card in " + reader; }

std::string CardLostText(LONG rc, const std::wstring& reader, SCARDHANDLE card) {
  if (!IsPcscStatus(rc)) return {};
  const char* words = "the card or the reader failed";
  switch (Judge(rc, reader, card)) {
    case Loss::kRemoved: words = "the card was removed"; break;
    case Loss::kReset: words = "the card was reset by another program"; break;
    case Loss::kReaderGone: words = "the reader is gone"; break;
    case Loss::kServiceGone: words = "the PC/SC service stopped"; break;
    case Loss::kMute: words = "the card does not answer"; break;
    case Loss::kShared: words = "another program holds the card"; break;
    case Loss::kNone:
      // Reached only after the probe found no cause, so a timeout from a pulled card is reported
      // as a removal.
      if (rc == SCARD_E_TIMEOUT) words = "the card did not answer in time";
      break;
  }
  return std::string(words) + " (" + Code(rc) + ")";
}

bool IsCardLoss(LONG rc, const std::wstring& reader, SCARDHANDLE card) {
  const Loss l = Judge(rc, reader, card);
  // A mute card or one held by another program gets its own text but does not count as lost.
  return l != Loss::kNone && l != Loss::kMute && l != Loss::kShared;
}

std::string OneLine(std::string_view text) { return os::EscapeText(text); }

std::string Json(std::string_view text) {
  std::string s = "\"";
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20;
    // they pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += c;
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      s += esc;
    } else {
      s += c;
    }
  }
  return s + "\"";
}

std::string Object(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string s = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    // Values go in unquoted, which lets Report pass a bare number for "exit"; text must go through
    // Json first.
    s += (i ? ", " : "") + Json(fields[i].first) + ": " + fields[i].second;
  }
  return s + "}";
}

int Report(const Outcome& outcome, bool json, std::ostream& out, std::ostream& err) {
  if (outcome.ok()) return kExitOk;
  err << "vornik-admin: " << OneLine(outcome.message) << "\n";
  // Json gets the raw message because it does its own escaping; after OneLine the backslashes
  // would be escaped twice.
  if (json) out << Object({{"error", Json(outcome.message)}, {"exit", std::to_string(outcome.code)}}) << "\n";
  return outcome.code;
}

}  // namespace admin
