// Loading the provider library as the logon user interface loads an in-process COM server:
// by path, then its exports DllGetClassObject and DllCanUnloadNow.
#pragma once

#include <string>

#include "os/com.h"

namespace logonui {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT (*)();

class ProviderLibrary {
 public:
  ProviderLibrary() = default;
  ~ProviderLibrary();
  ProviderLibrary(const ProviderLibrary&) = delete;
  ProviderLibrary& operator=(const ProviderLibrary&) = delete;

  // False with *error set ("cannot load ...", "... does not export DllGetClassObject").
  bool Load(const std::string& path, std::string* error);

  DllGetClassObjectFn GetClassObject() const { return getClassObject_; }
  DllCanUnloadNowFn CanUnloadNow() const { return canUnloadNow_; }
  const std::string& Path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
  DllGetClassObjectFn getClassObject_ = nullptr;
  DllCanUnloadNowFn canUnloadNow_ = nullptr;
};

// The library built beside the program (../../deliverables/libvornik.so from the build
// tree, or libvornik.so in the program's folder).
std::string DefaultLibraryPath();

}  // namespace logonui
