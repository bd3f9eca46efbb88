// The command plumbing that the card and module classes share (not exported): building an
// APDU with a checked Lc, sending it into the object's response buffer, judging the status
// word, handing answer data back with its length checked, hex texts of exact length, the
// PIN field and wiping.
//
// Every operation of the classes sends through Send(): no card handle, or a data field
// that does not fit the one-byte Lc of a short APDU (ISO/IEC 7816-4, 5.1), sends nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cardlib/cards/smart_card.h"
#include "os/protect.h"
#include "base/wintypes.h"

namespace brisco::detail {

// What a caller's answer buffer of unstated size must hold; longer answers are refused.
inline constexpr int kAnswerCapacity = 256;
inline constexpr size_t kMaxLc = 255;
inline constexpr size_t kPinFieldBytes = 8;

// Sends CLA INS P1 P2, then Lc and data when data is not empty, then Le when le >= 0 (le
// 256 is sent as 00). False when no card is connected, the data exceeds 255 bytes or le
// is outside 0..256 (nothing sent), or Transmit failed. The answer is in ucResponse /
// iResponseLen. The command buffer is wiped when freed.
bool Send(CSmartCard& card, BYTE cla, BYTE ins, BYTE p1, BYTE p2, const os::SecretBytes& data,
          int le = -1);
bool Send(CSmartCard& card, BYTE cla, BYTE ins, BYTE p1, BYTE p2, int le = -1);
// Sends bytes as they are (a command built by the caller).
bool SendRaw(CSmartCard& card, os::SecretBytes command);

// SW1 SW2 of the last answer as SW1 * 256 + SW2; 0 when there is no answer of two bytes
// or more.
DWORD StatusWord(const CSmartCard& card);
// What the status word tells a caller (ISO/IEC 7816-4, 5.1.3). Every class of the tree
// reads ISO answers through Judge; a family with status words of its own (DESFire's 91 xx)
// has its one switch beside its commands.
enum class Outcome {
  kNoAnswer,   // fewer than two bytes
  kAccepted,   // 90 00
  kMoreData,   // 61 xx: xx bytes wait for GET RESPONSE (00: 256)
  kTriesLeft,  // 63 xx, xx not 00: a PIN refused, the tries left in the low nibble (63 Cx)
  kNotFound,   // 6A 88: referenced data not found
  kRefused,    // any other status word
};
Outcome Judge(DWORD sw);
inline Outcome Judge(const CSmartCard& card) { return Judge(StatusWord(card)); }
// The answer ended in 90 00.
inline bool Accepted(const CSmartCard& card) { return Judge(card) == Outcome::kAccepted; }
// Answer data (without SW1 SW2).
int DataLength(const CSmartCard& card);
// The answer data as upper-case hex; an answer without data gives the conversion's
// "ConBcdToAscii: Limits Error !" text.
std::wstring DataHex(const CSmartCard& card);
// Copies the answer data to out (which holds `capacity` bytes) and its length to *length.
// False, nothing copied, when the data is longer than capacity.
bool CopyData(const CSmartCard& card, BYTE* out, int* length, int capacity = kAnswerCapacity);

// Hex text of exactly `bytes` bytes (2 * bytes hex digits, nothing else).
std::optional<os::SecretBytes> HexExact(const std::wstring& text, size_t bytes);
// Hex text of any whole number of bytes (an even number of hex digits; empty gives none).
std::optional<os::SecretBytes> HexBytes(const std::wstring& text);

// The 8-byte PIN field: the low byte of each character, then FF. False for a PIN of more
// than 8 characters.
bool PinField(const std::wstring& pin, os::SecretBytes* field);
// VERIFY (ISO/IEC 7816-4, 7.5.6): 00 20 00 reference 08 PIN-field, or 00 20 00 reference
// 00 for an empty PIN (asking for the tries left). pin is wiped and emptied first (a PIN
// of more than 8 characters is refused then). The answer (exactly SW1 SW2): 90 00 true;
// 63 with a non-zero SW2 puts the tries left (SW2 & 0F) into pin as "%02x".
bool VerifyPin(CSmartCard& card, std::wstring& pin, BYTE reference);
// The tries left of a 63 xx answer as VERIFY hands them back: SW2 & 0F as "%02x".
std::wstring TriesLeft(DWORD sw);
// The answer of a PIN change or unblock: true for exactly 90 00; otherwise first (the old
// PIN or the unblocking code) is wiped and emptied.
bool PinChangeAnswer(const CSmartCard& card, std::wstring& first);
// GET CHALLENGE 00 84 00 00 length: true only when exactly `length` (1-255) bytes came
// back with 90 00.
bool GetChallenge(CSmartCard& card, BYTE length);
// The answer data as the serial number: at most 12 bytes into ucSerialNumber (rest zero),
// the text all of them in upper-case hex. An answer without data fails.
bool TakeSerial(CSmartCard& card, std::wstring& serial);
// The UID of a contactless card through the reader's GET DATA (FF CA 00 00 00, PC/SC
// part 3), taken by TakeSerial.
bool ReadUid(CSmartCard& card, std::wstring& serial);

// Wipes a text when the scope ends (a copy taken by value, a PIN handed in).
class WipeOnExit {
 public:
  explicit WipeOnExit(std::wstring& text) : text_(text) {}
  ~WipeOnExit() { WipeText(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::wstring& text_;
};

// Bytes as "%02x" or "%x" each, concatenated.
std::wstring LowerHex(const BYTE* bytes, size_t length, bool leadingZero);

}  // namespace brisco::detail
