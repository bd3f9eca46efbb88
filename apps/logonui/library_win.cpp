#include <windows.h>

#include <string>

#include "apps/logonui/library.h"

namespace logonui {

ProviderLibrary::~ProviderLibrary() {
  // Kept loaded until the process ends, as on Linux: the logon user interface unloads a
  // provider only after DllCanUnloadNow, much later.
}

bool ProviderLibrary::Load(const std::string& path, std::string* error) {
  const std::wstring wide(path.begin(), path.end());
  HMODULE h = LoadLibraryW(wide.c_str());
  if (h == nullptr) {
    *error = "cannot load the provider library " + path + ": error " +
             std::to_string(GetLastError());
    return false;
  }
  auto get = reinterpret_cast<DllGetClassObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(h, "DllGetClassObject")));
  auto can = reinterpret_cast<DllCanUnloadNowFn>(
      reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
  if (get == nullptr || can == nullptr) {
    *error = path + " does not export " + (get == nullptr ? "DllGetClassObject" : "DllCanUnloadNow") +
             ": it is not a credential-provider library";
    FreeLibrary(h);
    return false;
  }
  handle_ = h;
  path_ = path;
  getClassObject_ = get;
  canUnloadNow_ = can;
  return true;
}

std::string DefaultLibraryPath() { return "vornik.dll"; }

}  // namespace logonui
