// The protocol between pcscd's virtual reader driver (vsmartcard-vpcd) and a virtual card,
// without the socket: vornik-vicc feeds the bytes it receives and sends what comes back;
// tests drive it directly.
//
// The driver listens on a TCP port per reader slot (its CHANNELID, and the next port for
// the second slot); the virtual card connects to it and then only answers. Every message
// in both directions is a frame: a 2-byte big-endian length, then that many bytes. A frame
// of one byte from the driver is a control: 00 power off, 01 power on, 02 reset, 04 get
// ATR; only "get ATR" is answered (with a frame holding the ATR). Any other frame is a
// command APDU, answered with a frame holding the card's response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/card.h"

namespace sim::vpcd {

inline constexpr uint16_t kDefaultPort = 35963;  // 0x8C7B, the driver's usual CHANNELID
inline constexpr size_t kMaxFrame = 0xFFFF;

enum Control : uint8_t { kPowerOff = 0, kPowerOn = 1, kReset = 2, kGetAtr = 4 };

// The frame holding payload (length prefix, then payload); false when the payload does not
// fit a 16-bit length.
bool EncodeFrame(const Bytes& payload, Bytes* out);

// Cuts a byte stream into frames.
class FrameParser {
 public:
  // Frames longer than maxFrame are refused: the stream cannot be followed past one, so
  // the parser stops (Failed()).
  explicit FrameParser(size_t maxFrame = kMaxFrame) : maxFrame_(maxFrame) {}

  void Feed(const uint8_t* data, size_t size);
  // The next complete frame; nullopt when none is complete yet or the parser has failed.
  std::optional<Bytes> Next();

  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }
  // At the end of the stream: a text about the incomplete frame left over, or "" when the
  // stream ended between frames.
  std::string Truncation() const;

 private:
  size_t maxFrame_;
  Bytes buffer_;
  size_t start_ = 0;
  std::string error_;
};

// One virtual card attached to one driver slot.
class Session {
 public:
  explicit Session(Card& card) : card_(card) {}

  // Takes bytes received from the driver; appends the frames to send back to *reply and
  // a line to *messages for every frame ignored (empty frame, unknown control). Returns
  // false when the stream cannot be followed any more (see FrameParser); the connection
  // should then be closed.
  bool Receive(const uint8_t* data, size_t size, Bytes* reply,
               std::vector<std::string>* messages);
  // Handles one frame; the answer frame's payload, or nullopt when none is due.
  std::optional<Bytes> HandleFrame(const Bytes& frame, std::vector<std::string>* messages);

  // Call at the end of the stream: a text about a frame cut off, or "".
  std::string Finish() const { return parser_.Truncation(); }
  const std::string& Error() const { return parser_.Error(); }

  bool Powered() const { return powered_; }
  // Command APDUs answered so far.
  uint64_t Commands() const { return commands_; }

 private:
  Card& card_;
  FrameParser parser_;
  bool powered_ = false;
  uint64_t commands_ = 0;
};

}  // namespace sim::vpcd
