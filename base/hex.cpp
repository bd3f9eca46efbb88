// Hex digits and hex text.
#include "base/hex.h"

// Gives 0 to 15 for a digit of either case and -1 for anything else, so callers test for a
// negative result.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The range check comes before the narrowing: without it U+0141 would be cut to 0x41 and pass as
// the digit A.
int HexDigitValue(wchar_t c) {
  return static_cast<uint32_t>(c) < 0x80 ? HexDigitValue(static_cast<char>(c)) : -1;
}

// Never fails: each bad digit counts as 0 by itself, so 'G' and '5' give 0x05.
uint8_t HexPairOrZero(wchar_t high, wchar_t low) {
  const int h = HexDigitValue(high);
  const int l = HexDigitValue(low);
  return static_cast<uint8_t>((h < 0 ? 0 : h) << 4 | (l < 0 ? 0 : l));
}

namespace {

// The form's delimiter is never a separator, even when listed as one; otherwise skipping would
// swallow it before Decode can check for it. NUL and non-ASCII characters never match.
template <class Char>
bool IsSeparator(const HexForm& form, Char c) {
  const uint32_t u = static_cast<uint32_t>(c);
  return u != 0 && u < 0x80 && static_cast<char>(u) != form.delimiter &&
         form.separators.find(static_cast<char>(u)) != std::string_view::npos;
}

template <class Char>
int Digit(const HexForm& form, Char c) {
  const int v = HexDigitValue(c);
  return form.upperOnly && c >= 'a' && c <= 'f' ? -1 : v;
}

// On bad text this returns false with *count and out untouched, since the first pass finds every
// error before the second writes. *errorAt, when given, is the index of the offending character,
// or the text's length when a digit is missing at the end.
template <class Char>
bool Decode(std::basic_string_view<Char> text, const HexForm& form, uint8_t* out, size_t capacity,
            size_t* count, size_t* errorAt) {
  // Two passes over the text: the first checks it and counts, the second writes.
  for (int pass = 0; pass < 2; ++pass) {
    const bool write = pass == 1;
    size_t n = 0;
    size_t i = 0;
    auto fail = [&](size_t at) {
      if (errorAt != nullptr) *errorAt = at;
      return false;
    };
    auto skip = [&] {
      while (i < text.size() && IsSeparator(form, text[i])) ++i;
    };
    auto put = [&](int hi, int lo) {
      if (write) out[n] = static_cast<uint8_t>(hi << 4 | lo);
      ++n;
    };
    // Here separators may also stand between the two digits of a byte: with a space as separator,
    // "1 23 4" gives 12 34.
    if (form.splitPairs) {
      int high = -1;
      size_t highAt = 0;
      for (; i < text.size(); ++i) {
        if (IsSeparator(form, text[i])) continue;
        const int v = Digit(form, text[i]);
        if (v < 0) return fail(i);
        if (high < 0) {
          high = v;
          highAt = i;
        } else {
          put(high, v);
          high = -1;
        }
      }
      // An odd number of digits is reported at the digit left without a partner.
      if (high >= 0) return fail(highAt);
    } else {
      skip();
      bool first = true;
      while (i < text.size()) {
        // A delimiter must stand before every byte but the first, and a byte must follow it: with
        // ':' the text "12:" fails at index 3.
        if (form.delimiter != '\0' && !first) {
          if (text[i] != static_cast<Char>(form.delimiter)) return fail(i);
          ++i;
          skip();
        }
        const int hi = i < text.size() ? Digit(form, text[i]) : -1;
        const int lo = i + 1 < text.size() ? Digit(form, text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return fail(hi < 0 ? i : i + 1);
        put(hi, lo);
        i += 2;
        first = false;
        skip();
      }
    }
    *count = n;
    // Still true when out is null or too small, with nothing written; *count then holds the size
    // needed, so the caller has to compare it with the capacity.
    if (out == nullptr || n > capacity) return true;
  }
  return true;
}

}  // namespace

bool DecodeHex(std::string_view text, const HexForm& form, uint8_t* out, size_t capacity,
               size_t* count, size_t* errorAt) {
  return Decode(text, form, out, capacity, count, errorAt);
}

bool DecodeHex(std::wstring_view text, const HexForm& form, uint8_t* out, size_t capacity,
               size_t* count, size_t* errorAt) {
  return Decode(text, form, out, capacity, count, errorAt);
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out, size_t* errorAt) {
  return ParseHexBytes(text, kHexSpaced, out, errorAt);
}

namespace {

// Takes bare digits only, at most 8 so that the shifts cannot overflow 32 bits; leading zeros
// count towards the 8. *value is set only on success.
template <class Char>
bool Number(std::basic_string_view<Char> digits, uint32_t* value) {
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t v = 0;
  for (Char c : digits) {
    const int d = HexDigitValue(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

}  // namespace

bool ParseHexNumber(std::string_view digits, uint32_t* value) { return Number(digits, value); }
bool ParseHexNumber(std::wstring_view digits, uint32_t* value) { return Number(digits, value); }

// Only the low four bits count, which lets callers pass a whole byte for its second digit: 0xA7
// gives '7'.
char HexDigitChar(unsigned value, HexCase letters) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  return (letters == HexCase::kLower ? kLower : kUpper)[value & 0x0F];
}

// Writes exactly two characters and no terminator; the returned pointer is where the next byte
// goes.
char* WriteHexByte(char* out, uint8_t b, HexCase letters) {
  out[0] = HexDigitChar(b >> 4, letters);
  out[1] = HexDigitChar(b, letters);
  return out + 2;
}

wchar_t* WriteHexByte(wchar_t* out, uint8_t b, HexCase letters) {
  out[0] = static_cast<wchar_t>(HexDigitChar(b >> 4, letters));
  out[1] = static_cast<wchar_t>(HexDigitChar(b, letters));
  return out + 2;
}

void AppendHexByte(std::string* out, uint8_t b) {
  out->push_back(HexDigitChar(b >> 4));
  out->push_back(HexDigitChar(b));
}

namespace {

// The separator goes between bytes only: 0A FF with ":" gives "0A:FF", and n of 0 gives an empty
// string.
template <class Char>
std::basic_string<Char> Text(const uint8_t* p, size_t n, HexCase letters,
                             std::basic_string_view<Char> separator) {
  std::basic_string<Char> s;
  s.reserve(n * (2 + separator.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) s += separator;
    s.push_back(static_cast<Char>(HexDigitChar(p[i] >> 4, letters)));
    s.push_back(static_cast<Char>(HexDigitChar(p[i], letters)));
  }
  return s;
}

}  // namespace

std::string HexText(const uint8_t* p, size_t n, std::string_view separator) {
  return Text(p, n, HexCase::kUpper, separator);
}

std::wstring WideHexText(const uint8_t* p, size_t n, HexCase letters, std::wstring_view separator) {
  return Text(p, n, letters, separator);
}
