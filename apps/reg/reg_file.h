// The "Windows Registry Editor Version 5.00" text format, as regedit and reg.exe write
// it: a header line, then key lines "[HKEY_LOCAL_MACHINE\path]" (or "[-...]" to delete a
// key) each followed by value lines ("name"= or @= for the default value) with data
// "text" (REG_SZ, escapes \\ and \"), dword:XXXXXXXX, hex:bb,bb,... (REG_BINARY),
// hex(N):bb,... (any type N) or - (delete the value); hex lists may continue on the next
// line after a trailing backslash; lines starting with ';' are comments. Files are read as
// UTF-16LE when they begin with its byte-order mark, else as UTF-8 (ASCII); they are
// written as UTF-16LE with the mark and CR LF line ends.
#pragma once

#include <string>
#include <vector>

#include "apps/reg/hive_edit.h"
#include "base/wintypes.h"

namespace reg {

struct RegOp {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue };
  Kind kind = kCreateKey;
  std::vector<std::wstring> key;  // components below HKEY_LOCAL_MACHINE
  Value value;
  int line = 0;
};

// A key or value name that the registry can hold and a .reg line can carry: none holds
// U+0000, CR or LF (Windows' own tools cannot write such names either). false with the
// name and the reason in *why.
bool CheckName(const std::wstring& name, std::string* why);
// The name in UTF-8 with U+0000, CR and LF shown as \0, \r and \n.
std::string Printable(const std::wstring& name);

// Splits "HKEY_LOCAL_MACHINE\a\b" or "HKLM\a\b" (case-insensitive root) into {a, b};
// false with *error for another root, an empty component or one that CheckName refuses.
bool SplitRootedKey(const std::wstring& key, std::vector<std::wstring>* parts, std::string* error);
std::wstring RootedKeyName(const std::vector<std::wstring>& parts);

// Parses a whole file; false with "line N: ..." in *error on the first bad line.
bool ParseRegFile(const std::vector<BYTE>& bytes, std::vector<RegOp>* ops, std::string* error);

// The file text of the open key at path (and everything below it), UTF-16LE with BOM; a
// registry failure while reading gives its status.
LSTATUS ExportRegFile(HKEY key, const std::vector<std::wstring>& path, std::vector<BYTE>* text);

// Type names (REG_SZ ...) and their numbers; -1 for an unknown name.
long TypeFromName(const std::wstring& name);
std::wstring TypeName(DWORD type);

// A value's bytes from reg.exe's /t and /d: REG_SZ and REG_EXPAND_SZ text, REG_MULTI_SZ
// items separated by "\0", REG_DWORD and REG_QWORD decimal or 0x hex, REG_BINARY and others
// hex digits. false with *error for data that does not fit the type.
bool DataFromText(DWORD type, const std::wstring& text, std::vector<BYTE>* data, std::string* error);
// The data as reg.exe's query shows it.
std::wstring DataToText(const Value& value);

}  // namespace reg
