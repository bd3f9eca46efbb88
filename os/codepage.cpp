// The UTF-16LE encoder and decoder, and whole-string forms of the code-page calls. Built
// the same way on every platform, so that packed layouts have the same bytes everywhere.
#include <climits>
#include <cstdint>

#include "os/codepage.h"

namespace os {

namespace {

inline void Put16(BYTE*& out, uint32_t unit) {
  *out++ = static_cast<BYTE>(unit & 0xFF);
  *out++ = static_cast<BYTE>((unit >> 8) & 0xFF);
}

// The code point of one wide character; wchar_t is signed on some platforms.
inline uint32_t CodeOf(wchar_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    return static_cast<uint16_t>(c);
  } else {
    return static_cast<uint32_t>(c);
  }
}

}  // namespace

size_t Utf16LeSize(std::wstring_view text) {
  size_t n = 0;
  for (const wchar_t c : text) {
    const uint32_t v = CodeOf(c);
    n += (v >= 0x10000 && v <= 0x10FFFF) ? 4 : 2;
  }
  return n;
}

size_t EncodeUtf16Le(std::wstring_view text, BYTE* out) {
  BYTE* const start = out;
  for (const wchar_t c : text) {
    uint32_t v = CodeOf(c);
    if (v < 0x10000) {
      Put16(out, v);
    } else if (v <= 0x10FFFF) {
      v -= 0x10000;
      Put16(out, 0xD800 + (v >> 10));
      Put16(out, 0xDC00 + (v & 0x3FF));
    } else {
      Put16(out, 0xFFFD);
    }
  }
  return static_cast<size_t>(out - start);
}

std::vector<BYTE> EncodeUtf16Le(std::wstring_view text) {
  std::vector<BYTE> bytes(Utf16LeSize(text));
  EncodeUtf16Le(text, bytes.data());
  return bytes;
}

std::wstring DecodeUtf16Le(const BYTE* bytes, size_t length, bool* complete) {
  if (complete != nullptr) *complete = (length % 2) == 0;
  std::wstring text;
  if (bytes == nullptr) return text;
  const size_t units = length / 2;
  text.reserve(units);
  const auto unitAt = [bytes](size_t i) -> uint32_t {
    return static_cast<uint32_t>(bytes[2 * i]) | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unitAt(i);
    if constexpr (sizeof(wchar_t) == 4) {
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
        const uint32_t low = unitAt(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          text.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
          ++i;
          continue;
        }
      }
    }
    text.push_back(static_cast<wchar_t>(u));
  }
  return text;
}

std::string WideToMultiByte(UINT codePage, std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  const int n = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(codePage, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<size_t>(needed), '\0');
  const int written =
      WideCharToMultiByte(codePage, 0, text.data(), n, out.data(), needed, nullptr, nullptr);
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

std::wstring MultiByteToWide(UINT codePage, std::string_view text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  const int n = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(codePage, 0, text.data(), n, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<size_t>(needed), L'\0');
  const int written = MultiByteToWideChar(codePage, 0, text.data(), n, out.data(), needed);
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

}  // namespace os
