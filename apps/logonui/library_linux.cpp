#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "apps/logonui/library.h"

namespace logonui {

ProviderLibrary::~ProviderLibrary() {
  // The library stays mapped until the process ends: its reader thread may outlive the
  // last object (the logon user interface unloads only after DllCanUnloadNow, much later).
}

bool ProviderLibrary::Load(const std::string& path, std::string* error) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    *error = "cannot load the provider library " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(h, "DllGetClassObject"));
  auto can = reinterpret_cast<DllCanUnloadNowFn>(dlsym(h, "DllCanUnloadNow"));
  if (get == nullptr || can == nullptr) {
    *error = path + " does not export " + (get == nullptr ? "DllGetClassObject" : "DllCanUnloadNow") +
             ": it is not a credential-provider library";
    dlclose(h);
    return false;
  }
  handle_ = h;
  path_ = path;
  getClassObject_ = get;
  canUnloadNow_ = can;
  return true;
}

std::string DefaultLibraryPath() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "libvornik.so";
  fs::path dir = self.parent_path();
  // Beside the program, in the build tree, and where cmake --install puts it.
  for (const fs::path& candidate :
       {dir / "libvornik.so", dir / ".." / ".." / "deliverables" / "libvornik.so",
        dir / VORNIK_LOGONUI_INSTALLED_LIBRARY, dir / ".." / "lib" / "libvornik.so"}) {
    if (fs::exists(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
  }
  return (dir / "libvornik.so").string();
}

}  // namespace logonui
