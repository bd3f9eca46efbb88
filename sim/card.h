// An emulated card as the simulator and vornik-vicc serve it: an answer-to-reset and an
// APDU handler. Contactless cards behind a PC/SC part-3 reader also answer the reader's
// own commands of class 0xFF (GET DATA for the UID, LOAD KEY, GENERAL AUTHENTICATE, READ
// and UPDATE BINARY of blocks) through the same handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

class Card {
 public:
  virtual ~Card() = default;

  // The answer-to-reset the reader reports.
  virtual Bytes Atr() const = 0;

  // One command APDU in, its response (data followed by SW1 SW2) out. Never throws; a
  // malformed command gets the ISO 7816-4 status word for it (67 00, 6D 00, 6E 00 ...).
  virtual Bytes Transmit(const Bytes& apdu) = 0;

  // Cold or warm reset (power on, reset from a reader, or a new connection after a
  // reset disposition): volatile state such as the security status is lost.
  virtual void Reset() = 0;

  // A card that does not answer: the reader reports it as mute and connects fail.
  virtual bool Mute() const { return false; }

  // Persistent state (files, counters, keys) as a byte string, and its reload. A card
  // without persistent state returns an empty string and accepts only that.
  virtual Bytes SaveState() const { return {}; }
  virtual bool LoadState(const Bytes& state) { return state.empty(); }
};

// Creates the emulator of a card family by its short name (one of CardFamilies():
// "sicrypt", "mifare", "desfire", "qvba" ...). Null for an unknown name.
std::unique_ptr<Card> MakeCard(const std::string& family);

// The families MakeCard knows.
std::vector<std::string> CardFamilies();

}  // namespace sim
