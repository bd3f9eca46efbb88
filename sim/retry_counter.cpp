#include "sim/retry_counter.h"

#include "sim/iso7816_card.h"

namespace sim {

uint16_t RetryCounter::Remaining() const { return sw::Counter(left_); }

uint16_t RetryCounter::Present(bool right) {
  if (right) {
    Restore();
    return sw::kOk;
  }
  if (left_ > 0) --left_;
  return Remaining();
}

}  // namespace sim
