// The retry counter of an emulated card's PIN (ISO/IEC 7816-4, 7.5.6 and 7.5.7): 1 to 15
// tries; a wrong value costs one, a right one gives them all back, and none left blocks
// the PIN. Its status words: 90 00 for a right value, 63 CX (X tries left) for a wrong one
// and for a VERIFY without data; a blocked PIN's command is answered 69 83 by the card
// before any value is compared (Blocked()).
//
// Saved as two bytes, max tries then tries left, in each family's card state.
#pragma once

#include <cstdint>

namespace sim {

class RetryCounter {
 public:
  static constexpr uint8_t kMostTries = 15;

  // A counter of maxTries tries, all left; the caller checks Valid(maxTries, maxTries).
  explicit RetryCounter(uint8_t maxTries = 3) : max_(maxTries), left_(maxTries) {}

  static bool Valid(uint8_t maxTries, uint8_t left) {
    return maxTries >= 1 && maxTries <= kMostTries && left <= maxTries;
  }
  bool Valid() const { return Valid(max_, left_); }

  uint8_t Max() const { return max_; }
  uint8_t Left() const { return left_; }
  bool Blocked() const { return left_ == 0; }
  // At most Max().
  void SetLeft(uint8_t tries) { left_ = tries < max_ ? tries : max_; }
  // Every try back: a right value, a new PIN, an unblocking.
  void Restore() { left_ = max_; }

  // 63 CX.
  uint16_t Remaining() const;
  // A value presented: right restores the counter (90 00), wrong costs a try (63 CX).
  uint16_t Present(bool right);

  template <typename Writer>
  void Save(Writer& w) const {
    w.U8(max_);
    w.U8(left_);
  }
  // Takes the two bytes; false when the state ends first. Valid() tells whether they
  // make a counter.
  template <typename Reader>
  bool Load(Reader& r) {
    uint8_t maxTries = 0, left = 0;
    if (!r.U8(&maxTries) || !r.U8(&left)) return false;
    max_ = maxTries;
    left_ = left;
    return true;
  }

 private:
  uint8_t max_;
  uint8_t left_;
};

}  // namespace sim
