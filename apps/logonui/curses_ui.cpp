#include "apps/logonui/curses_ui.h"

#include <ncurses.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <string>

namespace logonui {

namespace {

void Draw(Host& host, const CursesOptions& options, const std::string& message) {
  erase();
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  std::wstring text = host.ScreenText();
  int y = 1;
  size_t start = 0;
  int width = cols > 4 ? cols - 4 : cols;
  while (start <= text.size() && y < rows - 3) {
    size_t nl = text.find(L'\n', start);
    std::wstring line = text.substr(start, nl == std::wstring::npos ? std::wstring::npos : nl - start);
    if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(width));
    if (!line.empty()) {
      bool focused = line.rfind(L"> ", 0) == 0;
      if (focused) attron(A_BOLD);
      mvaddwstr(y, 2, line.c_str());
      if (focused) attroff(A_BOLD);
    }
    ++y;
    if (nl == std::wstring::npos) break;
    start = nl + 1;
  }
  // The card's PIN first: a narrow terminal cuts the keys, not the PIN.
  std::string help = options.simulated
      ? (options.simulatedCard.empty() ? "" : options.simulatedCard + " | ") +
            "Tab next  Enter submit  Space checkbox  F2 insert  F3 remove  F4 plug  F5 unplug  "
            "F10 leave"
      : "Tab next  Enter submit  Space checkbox  F10 leave";
  mvaddnstr(rows - 2, 2, help.c_str(), width);
  if (!message.empty()) mvaddnstr(rows - 1, 2, message.c_str(), width);
  box(stdscr, 0, 0);
  refresh();
}

}  // namespace

int RunCurses(Host& host, Machine& machine, const CursesOptions& options) {
  std::setlocale(LC_ALL, "");
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  timeout(0);  // get_wch only takes what poll found
  std::string message;
  std::wstring drawn;
  bool dirty = true;
  for (;;) {
    if (host.Pump()) dirty = true;
    std::wstring now = host.ScreenText();
    if (dirty || now != drawn) {
      Draw(host, options, message);
      drawn = now;
      dirty = false;
    }
    wint_t ch = 0;
    int kind = get_wch(&ch);
    if (kind == ERR) {
      // Nothing typed: sleep until a key or a notification (a signal such as SIGWINCH
      // ends the wait too; ncurses then answers KEY_RESIZE).
      pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {host.NotificationFd(), POLLIN, 0}};
      if (::poll(p, 2, options.trace ? 250 : -1) < 0 && errno != EINTR) {
        endwin();
        return 0;
      }
      continue;
    }
    dirty = true;
    message.clear();
    std::string error;
    if (kind == KEY_CODE_YES) {
      switch (ch) {
        case KEY_F(10): endwin(); return 0;
        case KEY_BACKSPACE: host.Backspace(); break;
        case KEY_ENTER: host.Enter(); break;
        case KEY_BTAB:
        case KEY_DOWN: host.Tab(); break;
        case KEY_F(2):
          if (!machine.Apply(Action::Kind::Insert, &error)) message = error;
          break;
        case KEY_F(3):
          if (!machine.Apply(Action::Kind::Remove, &error)) message = error;
          break;
        case KEY_F(4):
          if (!machine.Apply(Action::Kind::Plug, &error)) message = error;
          break;
        case KEY_F(5):
          if (!machine.Apply(Action::Kind::Unplug, &error)) message = error;
          break;
        default: break;
      }
      continue;
    }
    switch (ch) {
      case 27: endwin(); return 0;
      case L'\t': host.Tab(); break;
      case L'\n':
      case L'\r': host.Enter(); break;
      case 127:
      case 8: host.Backspace(); break;
      case L' ': host.Space(); break;
      default:
        if (ch >= 32) host.TypeText(std::wstring(1, static_cast<wchar_t>(ch)));
        break;
    }
  }
}

}  // namespace logonui
