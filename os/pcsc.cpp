// The process-wide PC/SC implementation and the protocol control blocks.
#include "os/pcsc.h"

#include <atomic>

namespace os {

namespace {
std::atomic<PcscApi*> g_installed{nullptr};
}  // namespace

PcscApi& Pcsc() {
  PcscApi* api = g_installed.load(std::memory_order_acquire);
  return api != nullptr ? *api : PlatformPcsc();
}

PcscApi* SetPcsc(PcscApi* api) { return g_installed.exchange(api, std::memory_order_acq_rel); }

#ifdef _WIN32
const SCARD_IO_REQUEST* PciT0() { return SCARD_PCI_T0; }
const SCARD_IO_REQUEST* PciT1() { return SCARD_PCI_T1; }
const SCARD_IO_REQUEST* PciRaw() { return SCARD_PCI_RAW; }
#else
namespace {
const SCARD_IO_REQUEST kPciT0 = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST kPciT1 = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST kPciRaw = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}  // namespace
const SCARD_IO_REQUEST* PciT0() { return &kPciT0; }
const SCARD_IO_REQUEST* PciT1() { return &kPciT1; }
const SCARD_IO_REQUEST* PciRaw() { return &kPciRaw; }
#endif

const SCARD_IO_REQUEST* PciFor(DWORD protocol) {
  switch (protocol) {
    case SCARD_PROTOCOL_T0: return PciT0();
    case SCARD_PROTOCOL_T1: return PciT1();
    case SCARD_PROTOCOL_RAW: return PciRaw();
    default: return nullptr;
  }
}

}  // namespace os
