// The credential record decoder on any bytes, under any key: no byte past the data is
// read, the strings stay terminated and in their buffers, and what decodes encodes back to
// a record that decodes to the same strings.
#include <cstdint>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>

#include "card/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vornik;
  FuzzedDataProvider in(data, size);
  const auto atr = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kAtrMax + 2));
  const auto cardId = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kCardIdSize + 1));
  const auto area = in.ConsumeRemainingBytes<uint8_t>();

  char user[kRecordStringSize], domain[kRecordStringSize], password[kRecordStringSize];
  const RecordResult r = DecodeRecord(atr.data(), atr.size(), cardId.data(), cardId.size(),
                                      area.data(), area.size(), user, domain, password);
  for (const char* s : {user, domain, password}) {
    if (std::memchr(s, 0, kRecordStringSize) == nullptr) __builtin_trap();
    if (r != RecordResult::kOk && s[0] != 0) __builtin_trap();
  }
  IsEmptyArea(area.data(), area.size(), EmptyArea::kZerosOrOnes);
  if (r != RecordResult::kOk) return 0;

  // Round trip: strings of up to kRecordFieldMax bytes go back into the largest area.
  if (std::strlen(user) > kRecordFieldMax || std::strlen(domain) > kRecordFieldMax ||
      std::strlen(password) > kRecordFieldMax) {
    return 0;
  }
  uint8_t again[kCredentialAreaMax];
  size_t length = 0;
  if (EncodeRecord(atr.data(), atr.size(), cardId.data(), cardId.size(), user, domain, password,
                   again, sizeof(again), &length) != RecordResult::kOk) {
    return 0;  // three long strings need more than one area
  }
  char u2[kRecordStringSize], d2[kRecordStringSize], p2[kRecordStringSize];
  if (DecodeRecord(atr.data(), atr.size(), cardId.data(), cardId.size(), again, length, u2, d2,
                   p2) != RecordResult::kOk ||
      std::strcmp(u2, user) != 0 || std::strcmp(d2, domain) != 0 || std::strcmp(p2, password) != 0) {
    __builtin_trap();
  }
  return 0;
}
