// resources/brisco.rc (the Windows dialogs' templates and string tables) and the dialogs'
// own tables hold the same ids, sizes, captions, controls and texts in both languages.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <cctype>
#include <sstream>

#include "cardlib/dialogs/dialog.h"
#include "os/codepage.h"

namespace {

using namespace brisco;

struct RcControl {
  int id;
  std::wstring text;
};
struct RcDialog {
  int width = 0, height = 0;
  std::wstring caption, font;
  std::vector<RcControl> controls;
};
struct RcLanguage {
  std::map<UINT, RcDialog> dialogs;
  std::map<UINT, std::wstring> strings;
};

std::wstring Unquote(const std::string& quoted) {
  std::string s;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '"' && i + 1 < quoted.size() && quoted[i + 1] == '"') {
      s += '"';
      ++i;
    } else if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == 'n') {
      s += '\n';
      ++i;
    } else {
      s += quoted[i];
    }
  }
  return os::MultiByteToWide(CP_UTF8, s);
}

int ControlId(const std::string& name) {
  if (name == "IDOK") return 1;
  if (name == "IDCANCEL") return 2;
  if (name == "IDC_STATIC") return -1;
  return std::stoi(name);
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The first quoted text of a line ("" inside stands for one quote), and what follows it.
std::string Quoted(const std::string& line, std::string* rest = nullptr) {
  const size_t open = line.find('"');
  if (open == std::string::npos) return {};
  size_t i = open + 1;
  for (; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    if (i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
      continue;
    }
    break;
  }
  if (rest != nullptr) *rest = i + 1 < line.size() ? line.substr(i + 1) : std::string();
  return line.substr(open + 1, i - open - 1);
}

// "a, b, c" -> the comma-separated fields, trimmed.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string f;
  while (std::getline(ss, f, ',')) {
    const size_t b = f.find_first_not_of(" \t");
    const size_t e = f.find_last_not_of(" \t");
    out.push_back(b == std::string::npos ? std::string() : f.substr(b, e - b + 1));
  }
  return out;
}

std::map<std::string, RcLanguage> ParseRc(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, RcLanguage> out;
  std::string line, language;
  RcDialog* dialog = nullptr;
  bool strings = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "LANGUAGE") {
      language = second.substr(0, second.find(','));
    } else if (second == "DIALOGEX") {
      dialog = &out[language].dialogs[static_cast<UINT>(std::stoul(first))];
      const auto f = Fields(line.substr(line.find("DIALOGEX") + 8));
      dialog->width = std::stoi(f.at(2));
      dialog->height = std::stoi(f.at(3));
    } else if (dialog != nullptr && first == "CAPTION") {
      dialog->caption = Unquote(Quoted(line));
    } else if (dialog != nullptr && first == "FONT") {
      dialog->font = StartsWith(line, "FONT 8,") ? Unquote(Quoted(line)) : L"?";
    } else if (dialog != nullptr && first == "EDITTEXT") {
      dialog->controls.push_back({ControlId(Fields(line.substr(line.find("EDITTEXT") + 8)).at(0)), L""});
    } else if (dialog != nullptr && !strings && line.find('"') != std::string::npos &&
               StartsWith(line, "    ")) {
      std::string rest;
      const std::string text = Quoted(line, &rest);
      dialog->controls.push_back({ControlId(Fields(rest).at(1)), Unquote(text)});
    } else if (first == "STRINGTABLE") {
      strings = true;
      dialog = nullptr;
    } else if (strings && !first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) {
      out[language].strings[static_cast<UINT>(std::stoul(first))] = Unquote(Quoted(line));
    } else if (first == "END") {
      strings = false;
    }
  }
  return out;
}

TEST(ResourceFile, MatchesTheDialogTables) {
  const auto rc = ParseRc(BRISCO_RC_FILE);
  ASSERT_EQ(rc.size(), 2u);
  struct Size {
    UINT id;
    int width, height;
  };
  const Size sizes[] = {{12000, 186, 94}, {12001, 186, 56}, {12002, 186, 96}, {12003, 217, 119},
                        {12004, 235, 46}, {12005, 168, 102}, {12007, 317, 183}};
  for (const auto& [name, language] :
       {std::pair{"LANG_ENGLISH", Language::English}, std::pair{"LANG_SPANISH", Language::Spanish}}) {
    SCOPED_TRACE(name);
    const RcLanguage& l = rc.at(name);
    EXPECT_EQ(l.dialogs.size(), std::size(sizes));
    for (const auto& s : sizes) {
      SCOPED_TRACE(s.id);
      const DialogTemplateDef* t = FindDialogTemplate(s.id);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(l.dialogs.count(s.id), 1u);
      const RcDialog& d = l.dialogs.at(s.id);
      EXPECT_EQ(d.width, s.width);
      EXPECT_EQ(d.height, s.height);
      EXPECT_EQ(d.font, L"MS Shell Dlg");
      const bool es = language == Language::Spanish;
      EXPECT_EQ(d.caption, es ? t->spanishCaption : t->englishCaption);
      ASSERT_EQ(d.controls.size(), t->controls.size());
      for (size_t i = 0; i < d.controls.size(); ++i) {
        EXPECT_EQ(d.controls[i].id, t->controls[i].id) << i;
        EXPECT_EQ(d.controls[i].text, es ? t->controls[i].spanish : t->controls[i].english) << i;
      }
    }
    ASSERT_EQ(l.strings.size(), 11u);
    for (UINT id = 12006; id <= 12016; ++id) {
      EXPECT_EQ(l.strings.at(id), LoadDialogText(id, language)) << id;
    }
  }
}

}  // namespace
