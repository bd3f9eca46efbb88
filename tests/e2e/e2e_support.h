// Running vornik-logonui as a child process with a script, for the end-to-end tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/logonui/accounts.h"

namespace e2e {

struct Result {
  int exit = -1;
  std::string output;  // standard output and error
};

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A folder of its own for one test, removed at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("VORNIK_TEST_TMP");
    std::filesystem::path root = base != nullptr ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "e2e.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// Runs a shell command line: its output (as the line redirects it) and exit status.
inline Result RunCommand(const std::string& cmd) {
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs the host with args (already quoted where needed) and the environment prefix env.
inline Result RunHost(const std::string& args, const std::string& env = "") {
  return RunCommand(env + " " + Quote(LOGONUI_PATH) + " --library " + Quote(VORNIK_LIBRARY_PATH) +
                    " " + args + " 2>&1 </dev/null");
}

inline std::string AccountLine(const std::string& user, const std::string& domain,
                               const std::string& password, const std::string& flags = "") {
  return user + ":" + domain + ":" + logonui::HashPassword(logonui::SecretString(password)) +
         (flags.empty() ? "" : ":" + flags) + "\n";
}

// Replaces every {NAME} in text.
inline std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& v) {
  for (const auto& [name, value] : v) {
    std::string key = "{" + name + "}";
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

}  // namespace e2e
