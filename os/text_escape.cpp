#include "os/text_escape.h"

#include <cstdint>

#include "base/hex.h"

namespace os {

namespace {

void Hex(std::string* out, unsigned char c) {
  *out += "\\x";
  AppendHexByte(out, c);
}

// The length of the valid UTF-8 sequence at s (RFC 3629: no overlong forms, no
// surrogates, at most U+10FFFF) and its code point; 0 when it is not one.
size_t Utf8Sequence(std::string_view s, uint32_t* code) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t n = 0;
  uint32_t c = 0, min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return n;
}

}  // namespace

std::string EscapeText(std::string_view text, EscapeForm form, std::string_view alsoEscaped) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || alsoEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
        const char* shortForm = nullptr;
        if (form == EscapeForm::kShort) {
          shortForm = c == 0 ? "\\0" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        }
        if (shortForm != nullptr) {
          out += shortForm;
        } else {
          Hex(&out, c);
        }
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t n = Utf8Sequence(text.substr(i), &code);
    const bool hidden = n == 0 || (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029;
    if (!hidden) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    const size_t bytes = n == 0 ? 1 : n;
    for (size_t k = 0; k < bytes; ++k) Hex(&out, static_cast<unsigned char>(text[i + k]));
    i += bytes;
  }
  return out;
}

}  // namespace os
