// Hex digits and the hex text of bytes: the one place that reads and writes them, for the
// record code, the card database, the emulators, the tools and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// 0 to 15 for a hex digit (either case), -1 for any other character.
int HexDigitValue(char c);

// Bytes written as pairs of hex digits. Spaces, tabs, colons and line breaks may stand
// between bytes, not inside one. False for anything else (a stray character, a lone digit);
// *errorAt (when given) is then the offset of the character that does not fit, and *out
// is empty.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out, size_t* errorAt = nullptr);

// Two upper-case hex digits for b, appended to *out.
void AppendHexByte(std::string* out, uint8_t b);

// Upper-case hex digits of n bytes, separator between bytes ("3B 02 14 50" by default).
std::string HexText(const uint8_t* p, size_t n, std::string_view separator = " ");
inline std::string HexText(const std::vector<uint8_t>& bytes, std::string_view separator = " ") {
  return HexText(bytes.data(), bytes.size(), separator);
}
