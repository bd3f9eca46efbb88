// Text conversions: the ANSI and OEM code pages in Windows' shapes (MultiByteToWideChar,
// WideCharToMultiByte), and the one UTF-16LE encoder and decoder for byte layouts that
// Windows defines as UTF-16.
//
// On Windows the two conversion calls are the system's own. Here they are built on iconv:
//   - CP_ACP is the setting VORNIK_ANSI_CODEPAGE, default Windows-1252; CP_OEMCP is
//     VORNIK_OEM_CODEPAGE, default 850. A setting is an iconv name ("CP1252", "ISO-8859-15")
//     or a Windows code page number ("1252", "850", "65001"). An unknown setting falls back
//     to the default (and says so once on the debugger output). The settings are read at
//     the first conversion; ReloadCodePageSettings() reads them again.
//   - Other code pages may be named by number (1250, 437, 932, 28591, CP_UTF8 ...).
//   - A character that the code page lacks becomes the default character ('?' unless
//     lpDefaultChar gives another) and sets *lpUsedDefaultChar. Windows' "best fit"
//     (for example U+0100 to 'A') is not imitated: such characters also become '?'.
//   - Input bytes that are not valid in the code page decode to U+FFFD (or fail with
//     ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS). In a single-byte code page
//     a byte 0x80..0x9F without a character decodes to the C1 control of the same value, as
//     Windows' tables for 1252 do (0x81, 0x8D, 0x8F, 0x90, 0x9D), and encodes back.
//   - wchar_t is UTF-32 here: a surrogate code or a value above U+10FFFF in wide input is
//     not a character and is treated as unmappable.
//   - Buffer too small: as on Windows, the buffer receives the characters that fit whole,
//     and the call fails with ERROR_INSUFFICIENT_BUFFER.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/wintypes.h"

#ifndef _WIN32

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// cbMultiByte -1: the input is zero-terminated and the terminator is converted too.
// cchWideChar 0: returns the number of wide characters needed, writes nothing.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
// cchWideChar -1: the input is zero-terminated and the terminator is converted too.
// cbMultiByte 0: returns the number of bytes needed, writes nothing. For CP_UTF8,
// lpDefaultChar and lpUsedDefaultChar must be null (ERROR_INVALID_PARAMETER otherwise).
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

#endif  // !_WIN32

namespace os {

// Whole-string forms of the two calls (unmappable characters become '?', invalid bytes
// U+FFFD); an empty result also for a code page that does not exist. Not for secrets: the
// results are ordinary strings; convert PINs and passwords into fixed buffers that the
// caller wipes.
std::string WideToMultiByte(UINT codePage, std::wstring_view text);
std::wstring MultiByteToWide(UINT codePage, std::string_view text);

// UTF-16LE, the same bytes on every platform. A character above U+FFFF becomes a surrogate
// pair; a lone surrogate code in the text is written as the unit it is (a Windows wide
// string holds it that way); a value that is no Unicode code point (above U+10FFFF)
// becomes U+FFFD.
size_t Utf16LeSize(std::wstring_view text);
// Writes exactly Utf16LeSize(text) bytes to out; returns that count.
size_t EncodeUtf16Le(std::wstring_view text, BYTE* out);
std::vector<BYTE> EncodeUtf16Le(std::wstring_view text);
// Decodes length bytes. A surrogate pair becomes one character (here, where wchar_t is
// UTF-32); a lone surrogate unit is kept as it is. A last odd byte is not part of any unit:
// it is ignored, and *complete (when given) is set to false; otherwise true.
std::wstring DecodeUtf16Le(const BYTE* bytes, size_t length, bool* complete = nullptr);

#ifndef _WIN32
// Reads VORNIK_ANSI_CODEPAGE and VORNIK_OEM_CODEPAGE again.
void ReloadCodePageSettings();
// The iconv names in effect for CP_ACP and CP_OEMCP.
std::string AnsiCodePageName();
std::string OemCodePageName();
#endif

}  // namespace os
