// Where the configuration store's fallback finds its application hives: one file per value
// name in a folder that only administrators can write (the system root here, the folder
// that holds the DLL on Windows), never the current directory, which belongs to whatever
// program loaded us.
#pragma once

#include <string>

#include "base/wintypes.h"

namespace vornik::detail {

// The hive file for valueName; empty when the name cannot be a file name there (empty,
// "." or "..", or holding a path separator or drive colon).
std::wstring AppHiveFile(LPCWSTR valueName);
// True when path names an existing regular file.
bool AppHiveFileExists(const std::wstring& path);

}  // namespace vornik::detail
