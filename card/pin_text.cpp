/*
 * Turns a typed PIN into the bytes for the card. The UTF-8 entry point checks its input strictly,
 * widens it and hands it to the wide-text conversion, so both routes give the same bytes. An
 * overlong PIN is no refusal: its count comes back above kPinMax with the output all zeros, so
 * callers must test the length before using the bytes. The stack copies of the PIN are wiped after
 * use.
 */
#include "card/pin_text.h"

#include <cstring>
#include <cwchar>

#include "base/hex.h"
#include "crypto/record_cipher.h"
#include "os/codepage.h"
#include "os/protect.h"

namespace vornik {

int ConvertPin(const wchar_t* text, bool hex, BYTE out[kPinMax]) {
  if (text == nullptr) text = L"";
  std::memset(out, 0, kPinMax);
  if (!hex) {
    // The -1 makes the count include the terminator: "1234" needs 5, so the length is 4. A failed
    // conversion gives 0, the same as empty text.
    const int needed = WideCharToMultiByte(CP_OEMCP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    const int length = needed > 0 ? needed - 1 : 0;
    if (length > 0 && length <= kPinMax) {
      char buffer[kPinMax + 1] = {};
      WideCharToMultiByte(CP_OEMCP, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
      std::memcpy(out, buffer, static_cast<size_t>(length));
      SecureWipe(buffer, sizeof buffer);
    }
    return length;
  }
  const size_t chars = std::wcslen(text);
  const int length = static_cast<int>(chars / 2);
  if (length > kPinMax) return length;
  // At most 17 characters get here (17 / 2 = 8), so 20 bytes also hold the terminator.
  char digits[20] = {};
  WideCharToMultiByte(CP_OEMCP, 0, text, -1, digits, sizeof digits, nullptr, nullptr);
  for (int i = 0; i < length; ++i) out[i] = HexPairToByte(digits[2 * i], digits[2 * i + 1]);
  SecureWipe(digits, sizeof digits);
  return length;
}

PinTextRefusal ConvertPinUtf8(std::string_view typed, bool hex, BYTE out[kPinMax], int* length) {
  std::memset(out, 0, kPinMax);
  *length = 0;
  const size_t n = typed.size();
  if (hex) {
    if (n % 2 != 0) return PinTextRefusal::kNotHex;
    for (char c : typed) {
      if (HexDigitValue(c) < 0) return PinTextRefusal::kNotHex;
    }
    if (n / 2 > static_cast<size_t>(kPinMax)) {
      *length = static_cast<int>(n / 2);
      return PinTextRefusal::kNone;
    }
    // At most 16 digits are copied, so the last element stays zero and ends the string.
    wchar_t digits[2 * kPinMax + 1] = {};
    for (size_t i = 0; i < n; ++i) digits[i] = static_cast<wchar_t>(typed[i]);
    *length = ConvertPin(digits, true, out);
    SecureWipe(digits, sizeof digits);
    return PinTextRefusal::kNone;
  }
  // A text of more bytes than this cannot become 8 OEM bytes or fewer.
  constexpr size_t kLongest = kPinMax * 4;
  if (n > kLongest) {
    *length = static_cast<int>(n);
    return PinTextRefusal::kNone;
  }
  char utf8[kLongest + 1] = {};
  std::memcpy(utf8, typed.data(), n);
  wchar_t wide[kLongest + 1] = {};
  // Bytes that are not UTF-8 (a terminal or file in another charset) would reach the card
  // as "?" and cost a try there: refused before any card command.
  const int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, kLongest + 1);
  SecureWipe(utf8, sizeof utf8);
  // The terminator is counted, so empty text gives 1 and is accepted with length 0.
  if (chars <= 0) {
    SecureWipe(wide, sizeof wide);
    return PinTextRefusal::kNotUtf8;
  }
  *length = ConvertPin(wide, false, out);
  SecureWipe(wide, sizeof wide);
  return PinTextRefusal::kNone;
}

}  // namespace vornik
