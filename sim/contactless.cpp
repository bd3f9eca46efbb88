// The contactless reader's own pseudo-APDUs.
#include "sim/contactless.h"

namespace sim::contactless {

Bytes Status(uint16_t s) {
  return {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s & 0xFF)};
}

Bytes WithStatus(Bytes data, uint16_t s) {
  data.push_back(static_cast<uint8_t>(s >> 8));
  data.push_back(static_cast<uint8_t>(s & 0xFF));
  return data;
}

Bytes GetData(const Apdu& a, const Bytes& uid, const Bytes& historical) {
  if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
  if (a.p2 != 0x00 || a.p1 > 0x01) return Status(sw::kFunctionNotSupported);
  const Bytes& value = a.p1 == 0x00 ? uid : historical;
  if (value.empty()) return Status(sw::kFunctionNotSupported);
  // A maximum Le is settled before ne is compared with the size.
  if (a.leMax) return WithStatus(value, sw::kOk);
  // The length goes into the low byte of 6C00: for a 7-byte UID, Le 4 answers 6C 07 without data,
  // while Le 10 answers the 7 bytes and 62 82.
  if (a.ne < value.size()) return Status(static_cast<uint16_t>(0x6C00 | value.size()));
  return WithStatus(value, a.ne == value.size() ? sw::kOk : sw::kEndOfData);
}

}  // namespace sim::contactless
