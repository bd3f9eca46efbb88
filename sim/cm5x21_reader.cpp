/*
 * Emulates a reader that answers two control codes from a serial number and a 256-byte memory held
 * here. Attach hooks a device into a resource manager, whose requests then arrive in Control; the
 * remaining methods let a caller set or inspect the same state. One mutex guards that state, and
 * the getters return copies.
 */
#include "sim/cm5x21_reader.h"

#include <algorithm>

namespace sim {

namespace {
constexpr size_t kHeader = 8;
}  // namespace

Cm5x21Reader::Cm5x21Reader(Bytes serial) : serial_(std::move(serial)), memory_(kMemorySize, 0xFF) {}

std::shared_ptr<Cm5x21Reader> Cm5x21Reader::Attach(ResourceManager& rm, const std::wstring& reader,
                                                   Bytes serial) {
  auto device = std::make_shared<Cm5x21Reader>(std::move(serial));
  // The handler holds a weak pointer, so it does not keep the device alive: once the last owner
  // drops it, requests get ERROR_NOT_SUPPORTED.
  std::weak_ptr<Cm5x21Reader> weak = device;
  rm.SetControlHandler(reader, [weak](DWORD code, const Bytes& in, Bytes& out) -> LONG {
    auto self = weak.lock();
    if (self == nullptr) return ERROR_NOT_SUPPORTED;
    return self->Control(code, in, out);
  });
  return device;
}

LONG Cm5x21Reader::Control(DWORD code, const Bytes& in, Bytes& out) {
  std::lock_guard<std::mutex> lock(mu_);
  // Logged before any check, so refused requests are recorded too.
  requests_.push_back({code, in});
  out.clear();
  if (code == kReadSerialCode) {
    out = serial_;
    return SCARD_S_SUCCESS;
  }
  if (code != kI2cCode) return ERROR_NOT_SUPPORTED;
  if (in.size() < kHeader || in[0] != 0x00 || in[1] != 0x10 || in[2] != 0x02 || in[4] != 0x00 ||
      in[7] != 0x00) {
    return ERROR_INVALID_PARAMETER;
  }
  const size_t count = in[3];
  const size_t address = in[6];
  if (in[5] == kDeviceWrite) {
    if (in.size() != kHeader + count) return ERROR_INVALID_PARAMETER;
    const size_t page = address - address % kPageSize;
    for (size_t i = 0; i < count; ++i) {
      // A write from 1E with count 4 fills 1E, 1F, 10 and 11.
      memory_[page + (address - page + i) % kPageSize] = in[kHeader + i];
    }
    out.assign(in.begin(), in.begin() + kHeader);
    return SCARD_S_SUCCESS;
  }
  if (in[5] == kDeviceRead) {
    out.assign(in.begin(), in.begin() + kHeader);
    for (size_t i = 0; i < count; ++i) out.push_back(memory_[(address + i) % kMemorySize]);
    return SCARD_S_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

void Cm5x21Reader::SetSerial(Bytes serial) {
  std::lock_guard<std::mutex> lock(mu_);
  serial_ = std::move(serial);
}

Bytes Cm5x21Reader::Memory() const {
  std::lock_guard<std::mutex> lock(mu_);
  return memory_;
}

void Cm5x21Reader::SetMemory(const Bytes& memory) {
  std::lock_guard<std::mutex> lock(mu_);
  std::fill(memory_.begin(), memory_.end(), 0xFF);
  // A shorter image leaves the rest at FF and a longer one is cut.
  std::copy_n(memory.begin(), std::min(memory.size(), memory_.size()), memory_.begin());
}

std::vector<Cm5x21Reader::Request> Cm5x21Reader::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace sim
