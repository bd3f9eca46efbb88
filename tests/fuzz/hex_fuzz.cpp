// The hex readers and writers on any text: what is read writes back to the same bytes,
// a refusal points inside the text, and each form reads narrow and wide text alike.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "crypto/record_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> bytes;
  size_t errorAt = 0;
  if (ParseHexBytes(text, &bytes, &errorAt)) {
    std::vector<uint8_t> again;
    if (!ParseHexBytes(HexText(bytes), &again) || again != bytes) __builtin_trap();
    if (!ParseHexBytes(HexText(bytes, ""), &again) || again != bytes) __builtin_trap();
  } else if (errorAt > size || !bytes.empty()) {
    __builtin_trap();
  }
  // Every form the callers use: a refusal empties the output and points inside the text,
  // and the wide reader reads the same text alike.
  const std::wstring wide(text.begin(), text.end());
  for (const HexForm& form : {kHexSpaced, kHexDigitsOnly, HexForm{.separators = " :", .splitPairs = true},
                              HexForm{.separators = " \t", .delimiter = ','},
                              HexForm{.separators = "", .upperOnly = true}}) {
    std::vector<uint8_t> narrowBytes, wideBytes;
    size_t at = 0;
    const bool narrowOk = ParseHexBytes(text, form, &narrowBytes, &at);
    if (!narrowOk && (at > size || !narrowBytes.empty())) __builtin_trap();
    if (ParseHexBytes(std::wstring_view(wide), form, &wideBytes) != narrowOk || wideBytes != narrowBytes) {
      __builtin_trap();
    }
  }
  if (size >= 2) HexPairToByte(text[0], text[1]);
  return 0;
}
