#include "apps/admin/secret_input.h"

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace admin {

#ifdef _WIN32

namespace {

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Appends the UTF-8 form of the UTF-16 text (as the Linux terminal hands it over).
void AppendUtf8(const wchar_t* text, int length, os::SecretBytes* out) {
  if (length == 0) return;
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  os::SecretBytes bytes(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, text, length, reinterpret_cast<char*>(bytes.data()), n, nullptr, nullptr);
  out->insert(out->end(), bytes.begin(), bytes.end());
}

}  // namespace

bool StdinIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

bool ReadSecretLine(const char* prompt, os::SecretBytes* secret, bool terminal) {
  secret->clear();
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  terminal = terminal && GetConsoleMode(in, &saved) != 0;
  bool any = false;
  if (terminal) {
    std::cerr << prompt << std::flush;
    SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    // UTF-16 from the console, one unit at a time, so that nothing of it stays behind in a
    // buffer; a surrogate pair is converted as one.
    wchar_t unit[2] = {};
    int held = 0;
    for (;;) {
      DWORD got = 0;
      if (ReadConsoleW(in, &unit[held], 1, &got, nullptr) == 0 || got == 0) break;
      any = true;
      if (unit[held] == L'\n') break;
      if (unit[held] == L'\r') continue;
      if (held == 0 && unit[0] >= 0xD800 && unit[0] < 0xDC00) {
        held = 1;
        continue;
      }
      AppendUtf8(unit, held + 1, secret);
      held = 0;
      unit[0] = unit[1] = 0;
    }
    SecureWipe(unit, sizeof unit);
    SetConsoleMode(in, saved);
    std::cerr << "\n";
    return any;
  }
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (ReadFile(in, &c, 1, &got, nullptr) == 0 || got == 0) break;
    any = true;
    if (c == '\n') break;
    if (c != '\r') secret->push_back(static_cast<BYTE>(c));
    c = 0;
  }
  return any;
}

#else

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool ReadSecretLine(const char* prompt, os::SecretBytes* secret, bool terminal) {
  secret->clear();
  termios saved{};
  if (terminal) {
    std::cerr << prompt << std::flush;
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool any = false;
  for (;;) {
    char c = 0;
    if (::read(STDIN_FILENO, &c, 1) <= 0) break;
    any = true;
    if (c == '\n') break;
    if (c != '\r') secret->push_back(static_cast<BYTE>(c));
    c = 0;
  }
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  return any;
}

#endif

}  // namespace admin
