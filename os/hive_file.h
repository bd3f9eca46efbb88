// What a tool needs to edit a hive file (os/registry.h) directly, in one SQLite
// transaction of its own: the marks of a hive file and the folded form of a name, as the
// registry compares names. The layout: keys(id, parent, name, fold) with the root key
// id 1, vals(key, name, fold, type, data); names and folds in UTF-8. Linux only.
#pragma once

#ifndef _WIN32

#include <cstdint>
#include <string>
#include <string_view>

namespace os {

// The upper-case form of a key or value name under which the registry finds it (UTF-8).
std::string HiveNameFold(std::wstring_view name);
// PRAGMA application_id and user_version of a hive file.
int32_t HiveFileApplicationId();
int HiveFileLayoutVersion();

}  // namespace os

#endif  // !_WIN32
