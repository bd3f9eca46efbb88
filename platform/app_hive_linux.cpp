// Application hives here: <system root>/<value name>.
#include <sys/stat.h>

#include "os/codepage.h"
#include "os/registry.h"
#include "platform/app_hive.h"

namespace vornik::detail {

std::wstring AppHiveFile(LPCWSTR valueName) {
  if (valueName == nullptr) return {};
  const std::wstring name(valueName);
  // One such character anywhere refuses the whole name, so L"a/b" gives an empty path; a colon is
  // refused too, though Linux allows it.
  if (name.empty() || name == L"." || name == L".." ||
      name.find_first_of(L"/\\:") != std::wstring::npos) {
    return {};
  }
  return os::MultiByteToWide(CP_UTF8, os::RegistrySystemRoot()) + L"/" + name;
}

bool AppHiveFileExists(const std::wstring& path) {
  struct stat st {};
  const std::string narrow = os::WideToMultiByte(CP_UTF8, path);
  // stat follows symbolic links, so a link to a regular file counts as one.
  return !narrow.empty() && ::stat(narrow.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vornik::detail
