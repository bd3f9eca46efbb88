// An emulated CM5x21 contactless reader's vendor control codes, served through
// sim::ResourceManager::SetControlHandler on any connection to the reader (direct ones
// included):
//   SCARD_CTL_CODE(3206)  read the reader's serial number: answers the serial (8 bytes
//                         on a real reader; tests may set another length);
//   SCARD_CTL_CODE(3106)  I2C memory access to a 256-byte serial EEPROM, frames of an
//                         8-byte header 00 10 02 count 00 device address 00, then data:
//                         device 0xAE writes `count` data bytes from `address` on,
//                         rolling over within the 16-byte page as an EEPROM page write
//                         does, and answers the header; device 0xAF reads `count` bytes
//                         from `address` on (wrapping at the end of the memory), trailing
//                         input bytes ignored, and answers the header then the bytes.
// Anything else is refused as a driver refuses it (ERROR_INVALID_PARAMETER, or
// ERROR_NOT_SUPPORTED for an unknown code), changing nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/pcsc.h"
#include "sim/card.h"
#include "sim/resource_manager.h"

namespace sim {

class Cm5x21Reader {
 public:
  static constexpr DWORD kReadSerialCode = SCARD_CTL_CODE(3206);
  static constexpr DWORD kI2cCode = SCARD_CTL_CODE(3106);
  static constexpr uint8_t kDeviceWrite = 0xAE;
  static constexpr uint8_t kDeviceRead = 0xAF;
  static constexpr size_t kMemorySize = 256;
  static constexpr size_t kPageSize = 16;

  // A reader with this serial number and an erased memory (all 0xFF).
  explicit Cm5x21Reader(Bytes serial = {0x43, 0x4D, 0x35, 0x32, 0x31, 0x00, 0x00, 0x01});

  // Adds the reader's control codes to reader of rm (the reader must exist).
  static std::shared_ptr<Cm5x21Reader> Attach(ResourceManager& rm, const std::wstring& reader,
                                              Bytes serial = {0x43, 0x4D, 0x35, 0x32, 0x31,
                                                              0x00, 0x00, 0x01});

  LONG Control(DWORD code, const Bytes& in, Bytes& out);

  void SetSerial(Bytes serial);
  Bytes Memory() const;
  void SetMemory(const Bytes& memory);
  // Every control request received: the code and the input bytes.
  struct Request {
    DWORD code;
    Bytes input;
  };
  std::vector<Request> Requests() const;

 private:
  mutable std::mutex mu_;
  Bytes serial_;
  Bytes memory_;
  std::vector<Request> requests_;
};

}  // namespace sim
