// The smart-card database that Windows keeps (card name, ATR, ATR mask per card) and that
// pcsc-lite lacks. The Linux PC/SC implementation and the simulator answer
// SCardListCardsW and SCardLocateCardsW from it.
//
// File format (UTF-8 text, one card per line; '#' starts a comment line; blank lines are
// ignored):
//     <card name> | <ATR in hex> | <ATR mask in hex>
// Hex digits may be separated by spaces or colons. The mask has the ATR's length; an ATR
// matches an entry when it has the entry's length and (atr & mask) == (entry.atr & mask)
// byte by byte, as Windows compares them. A name may appear on several lines (one card
// with several ATRs); Match and Names list it once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

struct CardDatabaseEntry {
  std::wstring name;
  std::vector<uint8_t> atr;
  std::vector<uint8_t> mask;
};

class CardDatabase {
 public:
  CardDatabase() = default;
  explicit CardDatabase(std::vector<CardDatabaseEntry> entries);

  // Parses the text of a database file. A malformed line (missing field, bad hex, ATR and
  // mask of different lengths, ATR longer than 36 bytes) is reported in *error with its
  // line number and the whole parse fails (returns false, database unchanged).
  bool Parse(const std::string& text, std::string* error);
  bool LoadFile(const std::string& path, std::string* error);

  // Card names matching the ATR, in file order.
  std::vector<std::wstring> Match(const uint8_t* atr, size_t atrLen) const;
  // Whether the named card matches the ATR.
  bool Matches(const std::wstring& name, const uint8_t* atr, size_t atrLen) const;
  // All card names, in file order.
  std::vector<std::wstring> Names() const;

  const std::vector<CardDatabaseEntry>& Entries() const { return entries_; }

 private:
  std::vector<CardDatabaseEntry> entries_;
};

// Length of the ATR that starts at atr, from its own structure (ISO/IEC 7816-3: TS, T0,
// the interface bytes that each TDi announces, the K historical bytes of T0, and TCK when
// a protocol other than T=0 is indicated), reading no byte at or beyond atr[maxLen].
// SCardListCardsW receives an ATR without its length and measures it so. 0 when the ATR
// does not fit into maxLen bytes (or the 33 bytes an ATR can have at most).
size_t AtrLength(const uint8_t* atr, size_t maxLen);

// Path of the database file: the environment variable VORNIK_CARD_DATABASE when set,
// else the file shipped with the system (installed default).
std::string CardDatabasePath();

}  // namespace os
