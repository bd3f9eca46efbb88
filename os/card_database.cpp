// The smart-card database file: parsing, ATR/mask matching and the file's location.
#include "os/card_database.h"

#include "base/hex.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "os/codepage.h"
#include "os/environment.h"

#ifndef VORNIK_DEFAULT_CARD_DATABASE
#define VORNIK_DEFAULT_CARD_DATABASE "carddb.txt"
#endif

namespace os {

namespace {

// Longest card name accepted; card detection copies names into 256-character buffers.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxAtrBytes = 36;  // MAX_ATR_SIZE of SCARD_READERSTATEW
constexpr size_t kMaxIsoAtrBytes = 33;

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Hex bytes, in groups of whole bytes separated by spaces, tabs or colons.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out, std::string* why) {
  size_t at = 0;
  if (ParseHexBytes(text, out, &at)) return true;
  // The group of the offending character, for the message.
  auto isSep = [](char c) { return c == ' ' || c == '\t' || c == ':'; };
  size_t b = at, e = at;
  while (b > 0 && !isSep(text[b - 1])) --b;
  while (e < text.size() && !isSep(text[e])) ++e;
  const std::string group = text.substr(b, e - b);
  for (char g : group) {
    if (HexDigitValue(g) < 0) {
      *why = "bad hex digit '" + std::string(1, g) + "' in \"" + group + "\"";
      return false;
    }
  }
  *why = "odd number of hex digits in \"" + group + "\"";
  return false;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF, no controls).
bool DecodeUtf8(const std::string& in, std::wstring* out) {
  out->clear();
  if (in.empty()) return true;
  if (in.size() > static_cast<size_t>(INT_MAX)) return false;
  const int n = static_cast<int>(in.size());
  const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), n, nullptr, 0);
  if (needed <= 0) return false;
  out->resize(static_cast<size_t>(needed));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), n, out->data(), needed) !=
      needed) {
    return false;
  }
  for (const wchar_t c : *out) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string LineError(size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

bool EntryMatches(const CardDatabaseEntry& e, const uint8_t* atr, size_t atrLen) {
  if (atr == nullptr || atrLen != e.atr.size()) return false;
  for (size_t i = 0; i < atrLen; ++i) {
    if ((atr[i] & e.mask[i]) != (e.atr[i] & e.mask[i])) return false;
  }
  return true;
}

}  // namespace

CardDatabase::CardDatabase(std::vector<CardDatabaseEntry> entries) : entries_(std::move(entries)) {
  // Entries built in code get the same guarantee as parsed ones: a mask for every byte.
  for (auto& e : entries_) e.mask.resize(e.atr.size(), 0xFF);
}

bool CardDatabase::Parse(const std::string& text, std::string* error) {
  std::vector<CardDatabaseEntry> parsed;
  std::string why;
  size_t lineNo = 0;
  size_t pos = 0;
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = LineError(lineNo, what);
    return false;
  };
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) return fail("NUL character");
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') {
      if (end == text.size()) break;
      continue;
    }
    const size_t bar1 = trimmed.find('|');
    const size_t bar2 = bar1 == std::string::npos ? std::string::npos : trimmed.find('|', bar1 + 1);
    if (bar2 == std::string::npos) {
      return fail("expected \"<card name> | <ATR> | <ATR mask>\"");
    }
    if (trimmed.find('|', bar2 + 1) != std::string::npos) return fail("more than three fields");
    const std::string name = Trim(trimmed.substr(0, bar1));
    const std::string atrText = Trim(trimmed.substr(bar1 + 1, bar2 - bar1 - 1));
    const std::string maskText = Trim(trimmed.substr(bar2 + 1));

    CardDatabaseEntry entry;
    if (name.empty()) return fail("empty card name");
    if (!DecodeUtf8(name, &entry.name)) return fail("card name is not valid UTF-8 text");
    if (entry.name.size() > kMaxNameLength) {
      return fail("card name longer than " + std::to_string(kMaxNameLength) + " characters");
    }
    if (!ParseHex(atrText, &entry.atr, &why)) return fail("ATR: " + why);
    if (!ParseHex(maskText, &entry.mask, &why)) return fail("ATR mask: " + why);
    if (entry.atr.size() < 2) return fail("ATR shorter than 2 bytes (TS and T0)");
    if (entry.atr.size() > kMaxAtrBytes) {
      return fail("ATR longer than " + std::to_string(kMaxAtrBytes) + " bytes (" +
                  std::to_string(entry.atr.size()) + ")");
    }
    if (entry.mask.size() != entry.atr.size()) {
      return fail("ATR and mask differ in length (" + std::to_string(entry.atr.size()) +
                  " and " + std::to_string(entry.mask.size()) + " bytes)");
    }
    parsed.push_back(std::move(entry));
    if (end == text.size()) break;
  }
  entries_ = std::move(parsed);
  if (error != nullptr) error->clear();
  return true;
}

bool CardDatabase::LoadFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    if (error != nullptr) *error = path + ": read error";
    return false;
  }
  std::string why;
  if (!Parse(text.str(), &why)) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  }
  if (error != nullptr) error->clear();
  return true;
}

std::vector<std::wstring> CardDatabase::Match(const uint8_t* atr, size_t atrLen) const {
  std::vector<std::wstring> names;
  std::unordered_set<std::wstring> seen;
  for (const auto& e : entries_) {
    if (EntryMatches(e, atr, atrLen) && seen.insert(e.name).second) names.push_back(e.name);
  }
  return names;
}

bool CardDatabase::Matches(const std::wstring& name, const uint8_t* atr, size_t atrLen) const {
  for (const auto& e : entries_) {
    if (e.name == name && EntryMatches(e, atr, atrLen)) return true;
  }
  return false;
}

std::vector<std::wstring> CardDatabase::Names() const {
  std::vector<std::wstring> names;
  std::unordered_set<std::wstring> seen;
  for (const auto& e : entries_) {
    if (seen.insert(e.name).second) names.push_back(e.name);
  }
  return names;
}

size_t AtrLength(const uint8_t* atr, size_t maxLen) {
  if (atr == nullptr) return 0;
  if (maxLen > kMaxIsoAtrBytes) maxLen = kMaxIsoAtrBytes;
  if (maxLen < 2) return 0;
  // TS at 0, T0 at 1: the high nibble of T0 (Y1) says which of TA1..TD1 follow, the low
  // nibble is K, the number of historical bytes. Each TDi does the same for the next
  // group and names a protocol in its low nibble.
  size_t pos = 1;
  uint8_t y = atr[1] >> 4;
  const size_t historical = atr[1] & 0x0F;
  bool onlyT0 = true;
  while (true) {
    const size_t count = ((y & 1) != 0) + ((y & 2) != 0) + ((y & 4) != 0) + ((y & 8) != 0);
    if (pos + count >= maxLen && (y & 8) != 0) return 0;  // TDi itself lies beyond
    pos += count;
    if ((y & 8) == 0) break;
    const uint8_t td = atr[pos];
    if ((td & 0x0F) != 0) onlyT0 = false;
    y = td >> 4;
  }
  const size_t length = pos + 1 + historical + (onlyT0 ? 0 : 1);
  return length <= maxLen ? length : 0;
}

std::string CardDatabasePath() {
  const char* env = os::EnvironmentSetting("VORNIK_CARD_DATABASE");
  if (env != nullptr && *env != '\0') return env;
  return VORNIK_DEFAULT_CARD_DATABASE;
}

}  // namespace os
