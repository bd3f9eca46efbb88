// Saved emulator states.
#include "sim/card_state.h"

#include <algorithm>
#include <array>

#include "crypto/crc32.h"

namespace sim {
namespace {

constexpr std::array<uint8_t, 8> kMagic = {'V', 'C', 'A', 'R', 'D', 'S', 'T', 0};

// The DESFire CRC-32 is the ISO-HDLC one without its final complement.
uint32_t Checksum(const uint8_t* p, size_t n) { return ~Crc32Desfire(p, n); }

}  // namespace

StateWriter::StateWriter(const std::string& tag, uint16_t version) {
  Raw(kMagic);
  Short(tag);
  U16(version);
}

void StateWriter::U16(uint16_t v) {
  U8(static_cast<uint8_t>(v >> 8));
  U8(static_cast<uint8_t>(v));
}

void StateWriter::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

Bytes StateWriter::Finish() {
  U32(Checksum(out_.data(), out_.size()));
  return std::move(out_);
}

StateReader::StateReader(const Bytes& state, const std::string& tag, uint16_t version) {
  if (state.size() < kMagic.size() + 1 + 2 + 4) {
    error_ = "card state too short";
    return;
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), state.begin())) {
    error_ = "not a card state (bad magic)";
    return;
  }
  const size_t body = state.size() - 4;
  const uint32_t stored = (static_cast<uint32_t>(state[body]) << 24) |
                          (static_cast<uint32_t>(state[body + 1]) << 16) |
                          (static_cast<uint32_t>(state[body + 2]) << 8) | state[body + 3];
  if (Checksum(state.data(), body) != stored) {
    error_ = "card state damaged (checksum)";
    return;
  }
  p_ = state.data();
  n_ = body;
  pos_ = kMagic.size();
  std::string found;
  uint16_t v = 0;
  if (!Short(&found) || !U16(&v)) return;
  if (found != tag) {
    error_ = "card state of family \"" + found + "\", not \"" + tag + "\"";
  } else if (v != version) {
    error_ = "card state version " + std::to_string(v) + " not supported";
  }
}

bool StateReader::Need(size_t n) {
  if (!error_.empty()) return false;
  if (n > n_ - pos_) {
    error_ = "card state truncated";
    return false;
  }
  return true;
}

bool StateReader::U8(uint8_t* v) {
  if (!Need(1)) return false;
  *v = p_[pos_++];
  return true;
}

bool StateReader::U16(uint16_t* v) {
  uint8_t a = 0, b = 0;
  if (!U8(&a) || !U8(&b)) return false;
  *v = static_cast<uint16_t>((a << 8) | b);
  return true;
}

bool StateReader::U32(uint32_t* v) {
  uint16_t a = 0, b = 0;
  if (!U16(&a) || !U16(&b)) return false;
  *v = (static_cast<uint32_t>(a) << 16) | b;
  return true;
}

bool StateReader::End() {
  if (!error_.empty()) return false;
  if (pos_ != n_) error_ = "card state has trailing bytes";
  return error_.empty();
}

bool StateReader::Fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  return false;
}

}  // namespace sim
