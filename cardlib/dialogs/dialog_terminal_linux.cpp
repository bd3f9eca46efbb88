// The dialogs on the controlling terminal (/dev/tty): the caption as a heading, one prompt
// per edit control with its label (password fields not echoed), message boxes as prompts
// (Enter for OK, y/n for Yes/No), and the buttons as a last prompt. The insert-card dialog
// shows its request and polls on its timer until a key cancels it.
//
// Keys: Enter ends a field; Backspace deletes; Esc or Ctrl-C at any prompt cancels the
// dialog (kIdCancel); Ctrl-D on an empty field, or the terminal going away, cancels too.
// The cursor and function keys send escape sequences that begin with the Esc byte (ECMA-48
// CSI "ESC [ ... final byte", SS3 "ESC O x"); they are read whole and ignored, and only an
// Esc that nothing follows within the escape wait, or that ends the input, is the Esc key.
//
// The terminal's echo is off for the whole dialog: a dialog whose terminal does not let
// it switch echo off is not shown. Typed texts pass through buffers that are wiped (the
// line being typed, its decoded text, the copies that are compared or shown).
#include "cardlib/dialogs/dialog_terminal_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/wipe.h"
#include "os/codepage.h"
#include "os/protect.h"

namespace brisco {

namespace {

constexpr unsigned char kEsc = 0x1B;  // also what Key() returns for the Esc key itself
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;
constexpr unsigned char kBackspace = 0x7F;
constexpr unsigned char kCtrlH = 0x08;
constexpr size_t kMaxLineBytes = 4096;
constexpr int kDefaultEscapeWaitMs = 100;
constexpr int kMaxEscapeWaitMs = 10000;
// Key() results besides the bytes: a key's escape sequence, read whole; the terminal gone.
constexpr int kKeySequence = 0x100;
constexpr int kKeyGone = -1;
// Byte() without a byte within its wait.
constexpr int kNoByte = -2;
// The longest CSI sequence read (parameters and intermediates); a longer one is cut.
constexpr size_t kMaxSequenceBytes = 32;

// Decodes UTF-8 into wide characters (invalid bytes become U+FFFD). Used on typed
// secrets too: the result never grows (n bytes are at most n characters), so no copy is
// left behind but the result.
std::wstring DecodeUtf8(const unsigned char* p, size_t n) {
  std::wstring out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t extra = 0;
    unsigned v = c;
    if (c >= 0x80) {
      if ((c >> 5) == 6) {
        extra = 1, v = c & 0x1F;
      } else if ((c >> 4) == 14) {
        extra = 2, v = c & 0x0F;
      } else if ((c >> 3) == 30) {
        extra = 3, v = c & 0x07;
      } else {
        extra = n;  // not a lead byte
      }
    }
    bool ok = i + extra < n;
    for (size_t k = 1; ok && k <= extra; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      v = (v << 6) | (p[i + k] & 0x3F);
    }
    if (!ok) {
      out += L'\uFFFD';
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(v);
    i += extra + 1;
  }
  return out;
}

// A control's text for the time it is looked at; wiped when it goes (PIN and key fields).
class ItemText {
 public:
  ItemText(const CDialog& dlg, int id) : text_(dlg.GetItemText(id)) {}
  ~ItemText() { WipeText(text_); }
  ItemText(const ItemText&) = delete;
  ItemText& operator=(const ItemText&) = delete;
  const std::wstring& get() const { return text_; }

 private:
  std::wstring text_;
};

enum class Read { Line, Cancel };

// The terminal while a dialog uses it: character mode without echo (and without signals:
// Ctrl-C is read as a key); the previous mode is restored when it goes.
class Terminal {
 public:
  Terminal(int fd, bool owned) : fd_(fd), owned_(owned), escapeWaitMs_(EscapeWaitMs()) {
    if (fd_ < 0 || tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_ = tcsetattr(fd_, TCSAFLUSH, &raw) == 0 && EchoIsOff();
  }
  ~Terminal() {
    if (raw_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // In character mode without echo.
  bool ok() const { return raw_; }
  int fd() const { return fd_; }

  // Before a secret is typed: the echo is still off (another program on the same
  // terminal may have switched it on since); false when it cannot be switched off.
  bool KeepEchoOff() {
    if (EchoIsOff()) return true;
    termios now{};
    if (tcgetattr(fd_, &now) != 0) return false;
    now.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    return tcsetattr(fd_, TCSANOW, &now) == 0 && EchoIsOff();
  }

  // Writes text as UTF-8, each line break as CR LF (the terminal is in raw mode), through
  // a buffer on the stack that is wiped afterwards.
  void Write(std::wstring_view text) {
    unsigned char buf[256];
    size_t n = 0;
    auto put = [&](unsigned v) {
      if (n == sizeof buf) {
        WriteBytes(buf, n);
        n = 0;
      }
      buf[n++] = static_cast<unsigned char>(v);
    };
    for (const wchar_t w : text) {
      unsigned v = static_cast<unsigned>(w);
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
      if (v == '\n') {
        put('\r');
        put('\n');
      } else if (v < 0x80) {
        put(v);
      } else if (v < 0x800) {
        put(0xC0 | (v >> 6));
        put(0x80 | (v & 0x3F));
      } else if (v < 0x10000) {
        put(0xE0 | (v >> 12));
        put(0x80 | ((v >> 6) & 0x3F));
        put(0x80 | (v & 0x3F));
      } else {
        put(0xF0 | (v >> 18));
        put(0x80 | ((v >> 12) & 0x3F));
        put(0x80 | ((v >> 6) & 0x3F));
        put(0x80 | (v & 0x3F));
      }
    }
    WriteBytes(buf, n);
    SecureWipe(buf, sizeof buf);
  }

  // One key: a byte, kEsc for the Esc key, kKeySequence for a cursor or function key (its
  // whole escape sequence read), kKeyGone when the terminal is gone.
  int Key() {
    const int c = Byte(-1);
    if (c != kEsc) return c < 0 ? kKeyGone : c;
    const int next = Byte(escapeWaitMs_);
    if (next < 0) return kEsc;  // nothing followed, or the input ended
    if (next == '[') return ControlSequence();
    if (next == 'O') {
      // SS3: one final character (the keypad and F1-F4 in application mode).
      const int x = Byte(escapeWaitMs_);
      if (x >= 0 && (x < 0x20 || x > 0x7E)) pending_ = x;
      return kKeySequence;
    }
    if (next == kEsc) {
      pending_ = next;  // Esc pressed twice: the first is the key
      return kEsc;
    }
    return kKeySequence;  // Alt with a key (Esc and the key): not a key of the dialogs
  }

  // Reads one line; echo shows the characters typed, otherwise nothing.
  Read Line(bool echo, std::wstring& text) {
    unsigned char buf[kMaxLineBytes];
    size_t n = 0;
    Read result = Read::Cancel;
    for (;;) {
      const int k = Key();
      if (k == kKeySequence) continue;  // no cursor movement in a field
      if (k < 0 || k == kEsc || k == kCtrlC || (k == kCtrlD && n == 0)) break;
      if (k == '\r' || k == '\n') {
        result = Read::Line;
        break;
      }
      if (k == kBackspace || k == kCtrlH) {
        if (n == 0) continue;
        do {
          --n;
        } while (n > 0 && (buf[n] & 0xC0) == 0x80);
        if (echo) WriteBytes("\b \b", 3);
        continue;
      }
      if (k < 0x20 || n == sizeof buf) continue;
      buf[n++] = static_cast<unsigned char>(k);
      if (echo) WriteBytes(&buf[n - 1], 1);
    }
    WriteBytes("\r\n", 2);
    WipeText(text);
    if (result == Read::Line) text = DecodeUtf8(buf, n);
    SecureWipe(buf, sizeof buf);
    return result;
  }

 private:
  bool EchoIsOff() const {
    termios now{};
    return tcgetattr(fd_, &now) == 0 && (now.c_lflag & ECHO) == 0;
  }

  // One byte; waitMs < 0: as long as it takes, otherwise kNoByte after waitMs. kKeyGone
  // when the terminal is gone.
  int Byte(int waitMs) {
    if (pending_ >= 0) {
      const int b = pending_;
      pending_ = -1;
      return b;
    }
    if (waitMs >= 0) {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, waitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return kNoByte;
        break;
      }
    }
    unsigned char c = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return c;
      if (n < 0 && errno == EINTR) continue;
      return kKeyGone;
    }
  }

  // The rest of a CSI sequence after "ESC [": parameter bytes 0x30-0x3F and intermediate
  // bytes 0x20-0x2F up to one final byte 0x40-0x7E (ECMA-48 5.4).
  int ControlSequence() {
    for (size_t i = 0; i < kMaxSequenceBytes; ++i) {
      const int b = Byte(escapeWaitMs_);
      if (b < 0 || (b >= 0x40 && b <= 0x7E)) break;
      if (b < 0x20 || b > 0x3F) {
        pending_ = b;  // not part of a sequence: a key of its own
        break;
      }
    }
    return kKeySequence;
  }

  void WriteBytes(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t w = ::write(fd_, c, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      c += w;
      n -= static_cast<size_t>(w);
    }
  }

  int fd_;
  bool owned_;
  int escapeWaitMs_;
  termios saved_{};
  bool raw_ = false;
  int pending_ = -1;  // a byte read ahead that belongs to the next key
};

bool Spanish(Language language) { return language == Language::Spanish; }

// A message box as a prompt; 0 when the terminal is gone.
int Ask(Terminal& tty, Language language, const DialogMessage& m) {
  const bool es = Spanish(language);
  std::wstring head = L"\n";
  if ((m.type & kMbIconMask) == kMbIconError) head += L"(x) ";
  if ((m.type & kMbIconMask) == kMbIconWarning) head += L"(!) ";
  tty.Write(head + L"[" + m.caption + L"] " + m.text + L"\n");
  if ((m.type & kMbTypeMask) == kMbYesNo) {
    for (;;) {
      tty.Write(es ? L"(s/n) " : L"(y/n) ");
      const int k = tty.Key();
      if (k < 0) return 0;
      if (k == kKeySequence) continue;
      if (k == 'y' || k == 'Y' || k == 's' || k == 'S') {
        tty.Write(es ? L"s\n" : L"y\n");
        return kIdYes;
      }
      if (k == 'n' || k == 'N' || k == kEsc || k == kCtrlC) {
        tty.Write(L"n\n");
        return kIdNo;
      }
      tty.Write(L"\n");
    }
  }
  tty.Write(es ? L"[Intro] " : L"[Enter] ");
  for (;;) {
    const int k = tty.Key();
    if (k < 0) return 0;
    if (k == '\r' || k == '\n' || k == kEsc || k == ' ') break;
  }
  tty.Write(L"\n");
  return kIdOk;
}

class TerminalSite : public DialogSite {
 public:
  TerminalSite(Terminal& tty, Language language) : tty_(tty), language_(language) {}
  int ShowMessage(const DialogMessage& message) override {
    return Ask(tty_, language_, message);
  }

 private:
  Terminal& tty_;
  Language language_;
};

const wchar_t* ControlText(const ControlDef& c, Language language) {
  return Spanish(language) ? c.spanish : c.english;
}

bool IsEditKind(ControlKind k) { return k == ControlKind::Edit || k == ControlKind::Password; }

// The insert-card dialog and any other dialog with a timer: its texts, then ticks until a
// key cancels it.
void RunTimed(CDialog& dlg, Terminal& tty) {
  const DialogTemplateDef* t = dlg.Template();
  const bool es = Spanish(dlg.DialogLanguage());
  if (t != nullptr) {
    for (const auto& c : t->controls) {
      if (c.kind == ControlKind::RequestText) tty.Write(dlg.GetItemText(c.id) + L"\n");
    }
  }
  tty.Write(es ? L"(Esc / Intro: Cancelar)\n" : L"(Esc / Enter: Cancel)\n");
  while (!dlg.Ended() && dlg.TimerElapse() != 0) {
    pollfd p{tty.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(dlg.TimerElapse()));
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) {
      tty.Key();
      dlg.UserCommand(kIdCancel);
      break;
    }
    dlg.TimerTick(1);
  }
}

// The form: one prompt per edit control, then the buttons.
void RunForm(CDialog& dlg, Terminal& tty) {
  const DialogTemplateDef* t = dlg.Template();
  if (t == nullptr) return dlg.EndDialog(kIdCancel);
  const Language language = dlg.DialogLanguage();
  struct Field {
    const ControlDef* edit;
    const ControlDef* label;
  };
  std::vector<Field> fields;
  std::wstring okText = L"OK";
  std::wstring cancelText = L"Cancel";
  const ControlDef* lastLabel = nullptr;
  for (const auto& c : t->controls) {
    if (c.kind == ControlKind::Label) {
      // A label with an id shows a member's text (m_sLabel): a line of its own when set.
      if (c.id >= 0) {
        const ItemText label(dlg, c.id);
        if (!label.get().empty()) {
          tty.Write(label.get());
          tty.Write(L"\n");
        }
      }
      lastLabel = &c;
    } else if (IsEditKind(c.kind)) {
      fields.push_back({&c, lastLabel});
      lastLabel = nullptr;
    } else if (c.kind == ControlKind::Button && c.id == kIdOk) {
      okText = ControlText(c, language);
    } else if (c.kind == ControlKind::Button && c.id == kIdCancel) {
      cancelText = ControlText(c, language);
    }
  }
  auto indexOf = [&](int id) -> size_t {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].edit->id == id) return i;
    }
    return 0;
  };
  size_t from = indexOf(dlg.Focus());
  bool ask = true;
  std::wstring line;
  while (!dlg.Ended()) {
    for (size_t i = from; ask && i < fields.size() && !dlg.Ended(); ++i) {
      const ControlDef& e = *fields[i].edit;
      std::wstring prompt;
      if (fields[i].label != nullptr) {
        prompt = fields[i].label->id >= 0 ? dlg.GetItemText(fields[i].label->id) : L"";
        if (prompt.empty()) prompt = ControlText(*fields[i].label, language);
      }
      tty.Write(prompt + L" ");
      const bool password = e.kind == ControlKind::Password;
      if ((password && !tty.KeepEchoOff()) || tty.Line(!password, line) == Read::Cancel) {
        WipeText(line);
        return dlg.UserCommand(kIdCancel);
      }
      dlg.UserEdit(e.id, line);
      if (!password) {
        // What the field kept, when the dialog took less than was typed (the hex filter).
        const ItemText kept(dlg, e.id);
        if (kept.get() != line) {
          tty.Write(L"= ");
          tty.Write(kept.get());
          tty.Write(L"\n");
        }
      }
      WipeText(line);
    }
    if (dlg.Ended()) break;
    const bool es = Spanish(language);
    tty.Write(L"[" + okText + (es ? L": Intro]  [" : L": Enter]  [") + cancelText + L": Esc]" +
              (fields.empty() ? L" " : (es ? L"  [<-: Retroceso] " : L"  [<-: Backspace] ")));
    int k = 0;
    do {
      k = tty.Key();
    } while (k >= 0 && k != '\r' && k != '\n' && k != kEsc && k != kCtrlC && k != kBackspace &&
             k != kCtrlH);
    tty.Write(L"\n");
    if (k < 0 || k == kEsc || k == kCtrlC) return dlg.UserCommand(kIdCancel);
    if (k == kBackspace || k == kCtrlH) {
      from = 0;  // type the fields again
      ask = true;
      continue;
    }
    dlg.UserCommand(kIdOk);
    // Refused: ask again from the field the dialog put the focus on, when it emptied it;
    // otherwise the fields kept their texts and the buttons are asked again.
    from = indexOf(dlg.Focus());
    ask = !fields.empty() && ItemText(dlg, fields[from].edit->id).get().empty();
  }
}

}  // namespace

Language UserLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) continue;
    const bool es = v[0] == 'e' && v[1] == 's' &&
                    (v[2] == 0 || v[2] == '_' || v[2] == '.' || v[2] == '@');
    return es ? Language::Spanish : Language::English;
  }
  return Language::English;
}

std::wstring ApplicationName() {
  std::string name = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return os::MultiByteToWide(CP_UTF8, name);
}

int EscapeWaitMs() {
  const char* v = std::getenv("ESCDELAY");
  if (v == nullptr || *v < '0' || *v > '9') return kDefaultEscapeWaitMs;
  const long ms = std::strtol(v, nullptr, 10);
  return ms > kMaxEscapeWaitMs ? kMaxEscapeWaitMs : static_cast<int>(ms);
}

INT_PTR RunModal(CDialog& dlg) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  const INT_PTR result = RunModalOnTerminal(dlg, fd);
  ::close(fd);
  return result;
}

INT_PTR RunModalOnTerminal(CDialog& dlg, int fd) {
  Terminal tty(fd, false);
  if (!tty.ok()) return -1;  // the typed PINs would show
  TerminalSite site(tty, dlg.DialogLanguage());
  dlg.Open(&site);
  if (!dlg.Ended()) {
    tty.Write(L"\n== " + dlg.Caption() + L" ==\n");
    if (dlg.TimerElapse() != 0) {
      RunTimed(dlg, tty);
    } else {
      RunForm(dlg, tty);
    }
  }
  const INT_PTR result = dlg.Ended() ? dlg.Result() : kIdCancel;
  dlg.Close();
  return result;
}

int ShowMessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT type) {
  Terminal tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC), true);
  if (!tty.ok()) return 0;
  return Ask(tty, UserLanguage(), DialogMessage{text, caption, type});
}

}  // namespace brisco
