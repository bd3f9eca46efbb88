// The saved state of the emulators that are not ISO 7816-4 file systems (MIFARE Classic,
// DESFire EV1, JCOP): a tagged, checksummed byte string.
//
// Layout: "VCARDST" 00 (8 bytes), u8 n + n bytes family tag, u16 version, the family's
// body, u32 CRC-32 (ISO-HDLC: reflected 0xEDB88320, preset and final complement) of all
// bytes before it. Integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/card.h"

namespace sim {

class StateWriter {
 public:
  StateWriter(const std::string& tag, uint16_t version);
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Raw(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  template <typename C>
  void Raw(const C& c) {
    for (auto b : c) out_.push_back(static_cast<uint8_t>(b));
  }
  // u8 length, then the bytes (at most 255).
  template <typename C>
  void Short(const C& c) {
    U8(static_cast<uint8_t>(c.size()));
    Raw(c);
  }
  // Appends the checksum and hands the state out.
  Bytes Finish();

 private:
  Bytes out_;
};

class StateReader {
 public:
  // Checks the magic, the checksum, the tag and the version; Ok() tells the result and
  // Error() why not.
  StateReader(const Bytes& state, const std::string& tag, uint16_t version);
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Each returns false (and sets the error) when the body has too few bytes left.
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  template <typename C>
  bool Raw(size_t n, C* out) {
    if (!Need(n)) return false;
    out->assign(p_ + pos_, p_ + pos_ + n);
    pos_ += n;
    return true;
  }
  template <typename C>
  bool Short(C* out) {
    uint8_t n = 0;
    return U8(&n) && Raw(n, out);
  }
  // True when every byte of the body was taken; sets the error otherwise.
  bool End();
  bool Fail(const std::string& why);

 private:
  bool Need(size_t n);
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace sim
