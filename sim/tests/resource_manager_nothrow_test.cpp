// No exception leaves the simulator's WinSCard calls: with allocations failing at every
// point in turn, a whole session gives success or SCARD_E_NO_MEMORY.
#include <gtest/gtest.h>

#include "os/tests/alloc_failure.h"
#include "sim/tests/rm_test_support.h"

namespace {

TEST(ResourceManagerNoThrow, ASessionUnderFailingAllocations) {
  sim::ResourceManager rm;
  ASSERT_TRUE(rm.AddReader(L"Reader 0"));
  ASSERT_TRUE(rm.InsertCard(L"Reader 0", std::make_shared<simtest::EchoCard>()));
  os_test::EveryAllocationFails(
      [&]() -> LONG {
        SCARDCONTEXT ctx = 0;
        LONG rv = rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
        if (rv != SCARD_S_SUCCESS) return rv;
        wchar_t readers[64];
        DWORD len = 64;
        rv = rm.SCardListReadersW(ctx, nullptr, readers, &len);
        SCARDHANDLE h = 0;
        DWORD protocol = 0;
        if (rv == SCARD_S_SUCCESS)
          rv = rm.SCardConnectW(ctx, L"Reader 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &h,
                                &protocol);
        if (rv == SCARD_S_SUCCESS) {
          const BYTE apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x08};
          BYTE resp[64];
          DWORD respLen = sizeof resp;
          rv = rm.SCardTransmit(h, os::PciT1(), apdu, sizeof apdu, nullptr, resp, &respLen);
          rm.SCardDisconnect(h, SCARD_LEAVE_CARD);
        }
        rm.SCardReleaseContext(ctx);
        return rv;
      },
      static_cast<LONG>(SCARD_S_SUCCESS), static_cast<LONG>(SCARD_E_NO_MEMORY));
  EXPECT_EQ(rm.ContextCount(), 0u);
  EXPECT_EQ(rm.HandleCount(), 0u);
}

}  // namespace
