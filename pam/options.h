// The arguments of pam_vornik.so in a PAM stack line, in the manner of other PAM modules:
//
//   reader=NAME      use only the reader NAME (a reader whose name begins with NAME; brackets
//                    in the stack line keep spaces: [reader=ACME Reader 00 00])
//   timeout=SECONDS  wait this long for a card (0, the default: look once); with no reader
//                    at all the module does not wait (see wait_reader)
//   wait_reader      wait the timeout also when no reader is plugged in (a reader that is
//                    plugged in with its card, a USB token)
//   domain=NAME      accept only cards whose account is in this domain (case-insensitive)
//   try_first_pass   take the PIN from PAM_AUTHTOK when an earlier module set it; ask when
//                    there is none or the card refuses it
//   use_first_pass   take the PIN from PAM_AUTHTOK only; never ask
//   hex              the PIN is typed as hex digits, two per byte (the logon tile's
//                    "Hexadecimal Input")
//   allow_remote     act for remote logons too (PAM_RHOST set); by default the module
//                    ignores them: the card in a local reader belongs to the person at the
//                    machine, and a remote user's answers would spend its PIN tries
//   forget_password  a line of its own after the modules that check the card's password:
//                    when PAM_AUTHTOK still holds the password this module handed on in this
//                    transaction, it is removed, so that the next password module asks the
//                    user (pam_unix takes a token that is set without asking); returns
//                    PAM_IGNORE and touches no card
//   debug            write the module's steps to syslog (LOG_DEBUG); never a PIN or password
#pragma once

#include <string>
#include <vector>

namespace vornik::pam {

// The longest wait accepted (one hour); a larger value is cut to it.
inline constexpr int kMaxTimeoutSeconds = 3600;

struct ModuleOptions {
  std::string reader;
  int timeoutSeconds = 0;
  std::string domain;
  bool tryFirstPass = false;
  bool useFirstPass = false;
  bool hexPin = false;
  bool waitReader = false;
  bool allowRemote = false;
  bool forgetPassword = false;
  bool debug = false;
};

// Parses the module arguments. Arguments that are not understood (unknown names, a timeout
// that is not a number) are described in *problems, one sentence each, and otherwise
// ignored, as PAM modules do.
ModuleOptions ParseOptions(int argc, const char** argv, std::vector<std::string>* problems);

}  // namespace vornik::pam
