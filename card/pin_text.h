// The PIN as typed into the PIN bytes the card receives: characters in the OEM code page,
// or pairs of hex digits. The one conversion of the tiles (wide text), pam_vornik and
// vornik-admin (UTF-8 text).
#pragma once

#include <string_view>

#include "card/smart_card.h"
#include "base/wintypes.h"

namespace vornik {

// The PIN's byte count L: characters: the bytes the text needs in the OEM code page;
// hex: the number of characters divided by 2 (a last single digit is ignored, a character
// that is no hex digit counts as 0). When L is at most 8, out (8 bytes, zeroed first)
// receives the PIN's bytes. Null text counts as "".
int ConvertPin(const wchar_t* text, bool hex, BYTE out[kPinMax]);

// Why typed UTF-8 text gives no PIN.
enum class PinTextRefusal {
  kNone,
  kNotHex,   // hex input of an odd number of characters, or a character that is no hex digit
  kNotUtf8,  // typed input that is not UTF-8 (it would reach the card as "?")
};

// ConvertPin of UTF-8 text, strictly: hex input must be hex digit pairs and typed input
// UTF-8, else *length is 0, out all zeros and the refusal says why. *length is the PIN's
// byte count, which may exceed 8 (then nothing is written to out); a text of more UTF-8
// bytes than 8 characters can take counts its bytes.
PinTextRefusal ConvertPinUtf8(std::string_view typed, bool hex, BYTE out[kPinMax], int* length);

}  // namespace vornik
