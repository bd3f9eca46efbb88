// Hex digits and hex text.
#include "crypto/hex.h"

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ':' || c == '\n' || c == '\r'; }

}  // namespace

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out, size_t* errorAt) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    const int hi = HexDigitValue(text[i]);
    const int lo = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      if (errorAt != nullptr) *errorAt = hi < 0 ? i : i + 1;
      out->clear();
      return false;
    }
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

void AppendHexByte(std::string* out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out->push_back(kDigits[b >> 4]);
  out->push_back(kDigits[b & 0x0F]);
}

std::string HexText(const uint8_t* p, size_t n, std::string_view separator) {
  std::string s;
  s.reserve(n * (2 + separator.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) s += separator;
    AppendHexByte(&s, p[i]);
  }
  return s;
}
