// How every command of vornik-admin ends: one exit status table, and one set of texts for
// what goes wrong with the PC/SC service, the readers and the card, shared by the
// logon-card commands and gp. A failure is one line on standard error ("vornik-admin: "
// and the reason, control characters escaped), and with --json also {"error": ...,
// "exit": N} on standard output.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/pcsc.h"

namespace admin {

// Exit statuses of vornik-admin (CLI11 uses 100 and above for a wrong command line).
enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,       // any other failure
  kExitWrongPin = 2,     // the card refused the PIN (tries are left)
  kExitBlocked = 3,      // the PIN is blocked
  kExitNoCard = 4,       // no PC/SC service, no reader, no matching reader, no card; the card
                         // removed or reset, the reader gone while a command ran
  kExitUnknownCard = 5,  // not a card of the four logon families
  kExitNoConfig = 6,     // a configuration value the operation needs is missing (keys too)
};

struct Outcome {
  int code = kExitOk;
  std::string message;  // one line, empty on success
  bool ok() const { return code == kExitOk; }
};
inline Outcome Failed(int code, std::string why) { return {code, std::move(why)}; }

// The service could not be reached (SCardEstablishContext, SCardListReaders failed with rc):
// "no PC/SC service: ..." (kExitNoCard).
Outcome ServiceFailure(LONG rc);
// The reader texts.
inline constexpr const char* kNoReaderText = "no smart-card reader";
inline constexpr const char* kNoCardText = "no reader holds a card";
std::string NoReaderMatchesText(const std::string& wanted);  // no reader matches "X"
std::string NoCardInText(const std::string& reader);         // no card in READER

// What became of the card when a command to it failed with the PC/SC status rc: the card
// removed, reset by another program, the reader or the service gone, the card not
// answering. Ambiguous statuses (SCARD_F_COMM_ERROR, SCARD_E_NOT_TRANSACTED ...) are
// resolved by asking the service about the card handle (when not 0) and the reader.
// "the card was removed (0x80100069)"; empty when rc is no PC/SC status.
std::string CardLostText(LONG rc, const std::wstring& reader, SCARDHANDLE card);
// True when the text is one of CardLostText's losses (the exit status is then kExitNoCard).
bool IsCardLoss(LONG rc, const std::wstring& reader, SCARDHANDLE card);

// text as one line: control characters (C0, DEL, C1) as \n, \r, \t, \xHH or \u00HH.
std::string OneLine(std::string_view text);

// JSON: a string value, and an object of name/value pairs whose values are JSON already.
std::string Json(std::string_view text);
std::string Object(const std::vector<std::pair<std::string, std::string>>& fields);

// Writes the failure (nothing for success) and returns its exit status.
int Report(const Outcome& outcome, bool json, std::ostream& out, std::ostream& err);

}  // namespace admin
