// The logon host's accounts and script files on any text: a clear error naming the line,
// or a result that formats back to text that parses to the same accounts.
#include <cstdint>
#include <string>

#include "apps/logonui/accounts.h"
#include "apps/logonui/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  if (data[0] & 1) {
    auto script = logonui::ParseScript(text, "fuzz.script", &error);
    if (!script && error.rfind("fuzz.script:", 0) != 0) __builtin_trap();
    return 0;
  }
  auto accounts = logonui::AccountsFile::Parse("fuzz.accounts", text, &error);
  if (!accounts) {
    if (error.rfind("fuzz.accounts", 0) != 0) __builtin_trap();
    return 0;
  }
  auto again = logonui::AccountsFile::Parse("fuzz.accounts", accounts->Format(), &error);
  if (!again || again->Accounts().size() != accounts->Accounts().size()) __builtin_trap();
  for (size_t i = 0; i < accounts->Accounts().size(); ++i) {
    const auto& a = accounts->Accounts()[i];
    const auto& b = again->Accounts()[i];
    if (a.user != b.user || a.domain != b.domain || a.hash != b.hash || a.disabled != b.disabled ||
        a.expired != b.expired || a.mustChange != b.mustChange) {
      __builtin_trap();
    }
  }
  return 0;
}
