// The dialogs on the controlling terminal (/dev/tty): the caption as a heading, one prompt
// per edit control with its label (password fields not echoed), message boxes as prompts
// (Enter for OK, y/n for Yes/No), and the buttons as a last prompt. The insert-card dialog
// shows its request and polls on its timer until a key cancels it.
//
// Keys: Enter ends a field; Backspace deletes; Esc or Ctrl-C at any prompt cancels the
// dialog (kIdCancel); Ctrl-D on an empty field, or the terminal going away, cancels too.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cardlib/dialogs/dialog.h"
#include "os/codepage.h"
#include "os/protect.h"

namespace brisco {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;
constexpr unsigned char kBackspace = 0x7F;
constexpr unsigned char kCtrlH = 0x08;
constexpr size_t kMaxLineBytes = 4096;

// Decodes UTF-8 into wide characters (invalid bytes become U+FFFD). Used on typed
// secrets too: no copy is left behind but the result.
std::wstring DecodeUtf8(const unsigned char* p, size_t n) {
  std::wstring out;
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

// The terminal in character mode without echo (and without signals: Ctrl-C is read as
// a key) while it lives; the previous mode is restored afterwards.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

enum class Read { Line, Cancel };

class Terminal {
 public:
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Write(const std::wstring& text) {
    std::string bytes = os::WideToMultiByte(CP_UTF8, text);
    for (char& c : bytes) {
      if (c == '\n') c = '\x01';  // raw mode: write CR LF for each line break
    }
    std::string out;
    for (char c : bytes) out += c == '\x01' ? std::string("\r\n") : std::string(1, c);
    WriteBytes(out.data(), out.size());
  }

  // One key, -1 when the terminal is gone.
  int Key() {
    unsigned char c = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return c;
      if (n < 0 && errno == EINTR) continue;
      return -1;
    }
  }

  // Reads one line; echo shows the characters typed, otherwise nothing.
  Read Line(bool echo, std::wstring& text) {
    unsigned char buf[kMaxLineBytes];
    size_t n = 0;
    Read result = Read::Cancel;
    for (;;) {
      const int k = Key();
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
    os::SecureWipe(buf, sizeof buf);
    return result;
  }

 private:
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
      if (c.id >= 0 && !dlg.GetItemText(c.id).empty()) tty.Write(dlg.GetItemText(c.id) + L"\n");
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
      if (tty.Line(!password, line) == Read::Cancel) {
        WipeText(line);
        return dlg.UserCommand(kIdCancel);
      }
      dlg.UserEdit(e.id, line);
      if (!password && dlg.GetItemText(e.id) != line) {
        tty.Write(L"= " + dlg.GetItemText(e.id) + L"\n");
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
    ask = !fields.empty() && dlg.GetItemText(fields[from].edit->id).empty();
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

INT_PTR RunModal(CDialog& dlg) {
  Terminal tty;
  if (!tty.ok()) return -1;
  RawMode raw(tty.fd());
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
  Terminal tty;
  if (!tty.ok()) return 0;
  RawMode raw(tty.fd());
  return Ask(tty, UserLanguage(), DialogMessage{text, caption, type});
}

}  // namespace brisco
