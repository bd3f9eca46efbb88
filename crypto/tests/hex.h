// Hex strings to bytes and back for the known-answer tables of the crypto tests, on the
// shared hex code (base/hex.h).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

// Spaces may group the digits as the documents print them; anything else is a table error.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  if (!ParseHexBytes(s, &out)) throw std::invalid_argument("not hex: " + std::string(s));
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) { return HexText(p, n, ""); }
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

}  // namespace crypto_test
