// Hex digits and the hex text of bytes: the one place that reads and writes them, for every
// layer above (crypto, the platform interfaces, the card code, the tools, the emulators and
// the tests). Narrow and wide text alike; a wide character outside ASCII is never a digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// 0 to 15 for a hex digit (either case), -1 for any other character.
int HexDigitValue(char c);
int HexDigitValue(wchar_t c);

// The byte of two hex digits, the first giving the high four bits; a character that is no
// hex digit counts as 0.
uint8_t HexPairOrZero(wchar_t high, wchar_t low);

// How a text writes bytes, for the readers below.
struct HexForm {
  // The characters (all ASCII) that may stand between bytes, any number of them.
  std::string_view separators = " \t:\n\r";
  // The separators may also stand between the two digits of one byte ("A 0" reads as A0);
  // the digits are then counted over the whole text and an odd count is refused.
  bool splitPairs = false;
  // When not '\0': exactly one of it stands between two bytes (separators may surround
  // it), none before the first or after the last ("aa, bb,cc"). No bytes at all is an
  // empty text or separators only.
  char delimiter = '\0';
  // Only 0-9 and A-F are digits.
  bool upperOnly = false;
};

// The default form: whole bytes, spaces, tabs, colons and line breaks between them.
inline constexpr HexForm kHexSpaced{};
// Digit pairs and nothing else (of either case).
inline constexpr HexForm kHexDigitsOnly{.separators = ""};

// Reads text in the given form. True when it fits: *count is then the number of bytes it
// holds, and they are written to out when out is not null and they fit in capacity (out
// is left alone otherwise). False for anything else (a stray character, a lone digit, a
// misplaced delimiter); *errorAt (when given) is then the offset of the character that
// does not fit (text.size() when the text ends too soon).
bool DecodeHex(std::string_view text, const HexForm& form, uint8_t* out, size_t capacity,
               size_t* count, size_t* errorAt = nullptr);
bool DecodeHex(std::wstring_view text, const HexForm& form, uint8_t* out, size_t capacity,
               size_t* count, size_t* errorAt = nullptr);

namespace hex_detail {
template <class Text, class Bytes>
bool ParseInto(Text text, const HexForm& form, Bytes* out, size_t* errorAt) {
  size_t n = 0;
  out->clear();
  if (!DecodeHex(text, form, nullptr, 0, &n, errorAt)) return false;
  out->resize(n);
  return DecodeHex(text, form, out->data(), n, &n);
}
}  // namespace hex_detail

// Reads text in the given form into a byte container (std::vector<uint8_t>, a wiping
// buffer); false, with *out emptied, when it does not fit.
template <class Bytes>
bool ParseHexBytes(std::string_view text, const HexForm& form, Bytes* out, size_t* errorAt = nullptr) {
  return hex_detail::ParseInto(text, form, out, errorAt);
}
template <class Bytes>
bool ParseHexBytes(std::wstring_view text, const HexForm& form, Bytes* out, size_t* errorAt = nullptr) {
  return hex_detail::ParseInto(text, form, out, errorAt);
}

// The default form (kHexSpaced).
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out, size_t* errorAt = nullptr);

// A number of 1 to 8 hex digits (either case) and nothing else: no prefix, no sign, no
// blank.
bool ParseHexNumber(std::string_view digits, uint32_t* value);
bool ParseHexNumber(std::wstring_view digits, uint32_t* value);

enum class HexCase { kUpper, kLower };

// The digit of a value 0-15.
char HexDigitChar(unsigned value, HexCase letters = HexCase::kUpper);

// Two hex digits for b at out[0] and out[1]; returns out + 2.
char* WriteHexByte(char* out, uint8_t b, HexCase letters = HexCase::kUpper);
wchar_t* WriteHexByte(wchar_t* out, uint8_t b, HexCase letters = HexCase::kUpper);

// Two upper-case hex digits for b, appended to *out.
void AppendHexByte(std::string* out, uint8_t b);

// Hex digits of n bytes, separator between bytes ("3B 02 14 50" by default).
std::string HexText(const uint8_t* p, size_t n, std::string_view separator = " ");
inline std::string HexText(const std::vector<uint8_t>& bytes, std::string_view separator = " ") {
  return HexText(bytes.data(), bytes.size(), separator);
}
std::wstring WideHexText(const uint8_t* p, size_t n, HexCase letters = HexCase::kUpper,
                         std::wstring_view separator = L"");
