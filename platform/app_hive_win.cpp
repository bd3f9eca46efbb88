// Application hives on Windows: beside the DLL, in the folder that holds vornik.dll.
#include "platform/app_hive.h"

namespace vornik::detail {

namespace {
std::wstring ModuleFolder() {
  HMODULE module = nullptr;
  // The address of this very function picks out the module that contains it, not the host
  // program's executable; the reference count stays unchanged, so no FreeLibrary is owed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ModuleFolder), &module)) {
    return {};
  }
  WCHAR path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  // A path that does not fit returns the size passed in, MAX_PATH, so that value means a truncated
  // path.
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring folder(path, n);
  const size_t slash = folder.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  folder.resize(slash);
  return folder;
}
}  // namespace

std::wstring AppHiveFile(LPCWSTR valueName) {
  if (valueName == nullptr) return {};
  const std::wstring name(valueName);
  if (name.empty() || name == L"." || name == L".." ||
      name.find_first_of(L"/\\:") != std::wstring::npos) {
    return {};
  }
  const std::wstring folder = ModuleFolder();
  // An empty folder would otherwise turn the name into a path at the current drive's root.
  if (folder.empty()) return {};
  return folder + L"\\" + name;
}

bool AppHiveFileExists(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace vornik::detail
