// Privileges, the access entry on a named object and the cursor pair, as the platform
// answers for a process without privileges and for objects that do not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/events.h"
#include "os/security.h"
#include "platform/process_helpers.h"
#include "platform/tests/platform_test_support.h"

namespace {

using platform_test::PlatformEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ProcessHelpers, SetPrivilege) {
  PlatformEnv env;
  EXPECT_FALSE(vornik::SetPrivilege(L"SeNoSuchPrivilege"));
  EXPECT_THAT(env.LogLines(), ElementsAre("SetPrivilege: LookupPrivilegeValue error: 0x00000521"));
  env.ClearLog();
  for (const wchar_t* name : {L"SeTcbPrivilege", L"SeSecurityPrivilege", L"SeCreateTokenPrivilege"}) {
    EXPECT_TRUE(vornik::SetPrivilege(name)) << "the adjustment succeeds without assigning";
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED), GetLastError());
  }
  EXPECT_THAT(env.LogLines(), IsEmpty());
}

TEST(ProcessHelpers, AddAceToObjectsSecurityDescriptor) {
  PlatformEnv env;
  wchar_t everyone[] = L"Everyone";
  wchar_t event[] = L"Global\\Microsoft Smart Card Resource Manager Started";
  EXPECT_EQ(87u, vornik::AddAceToObjectsSecurityDescriptor(nullptr, SE_KERNEL_OBJECT, everyone,
                                                           TRUSTEE_IS_NAME, SYNCHRONIZE,
                                                           GRANT_ACCESS, NO_INHERITANCE));
  EXPECT_THAT(env.LogLines(), IsEmpty());
  EXPECT_EQ(2u, vornik::AddAceToObjectsSecurityDescriptor(event, SE_KERNEL_OBJECT, everyone,
                                                          TRUSTEE_IS_NAME, SYNCHRONIZE,
                                                          GRANT_ACCESS, NO_INHERITANCE));
  EXPECT_THAT(env.LogLines(),
              ElementsAre("AddAceToObjectsSecurityDescriptor: GetNamedSecurityInfo error: 0x00000002"));

  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, event);
  ASSERT_NE(nullptr, started);
  env.ClearLog();
  EXPECT_EQ(0u, vornik::AddAceToObjectsSecurityDescriptor(event, SE_KERNEL_OBJECT, everyone,
                                                          TRUSTEE_IS_NAME, SYNCHRONIZE,
                                                          GRANT_ACCESS, NO_INHERITANCE));
  EXPECT_THAT(env.LogLines(), IsEmpty());
  CloseHandle(started);
}

TEST(ProcessHelpers, BusyAndNormalCursorAndTheNudge) {
  SetCursorPos(100, 50);
  vornik::ShowBusyCursor(nullptr);
  os::CursorState s = os::CurrentCursor();
  EXPECT_EQ(32514u, s.shape);
  EXPECT_EQ(101, s.position.x);
  EXPECT_EQ(51, s.position.y);
  vornik::ShowNormalCursor(nullptr);
  s = os::CurrentCursor();
  EXPECT_EQ(32512u, s.shape);
  EXPECT_EQ(102, s.position.x);
}

TEST(ProcessHelpers, BusyCursorShowsTheArrowOnLeavingUnlessKept) {
  {
    vornik::BusyCursor busy(nullptr);
    EXPECT_EQ(32514u, os::CurrentCursor().shape);
  }
  EXPECT_EQ(32512u, os::CurrentCursor().shape);
  {
    vornik::BusyCursor busy(nullptr);
    busy.Keep();
  }
  EXPECT_EQ(32514u, os::CurrentCursor().shape) << "kept for a later call";
  vornik::ShowNormalCursor(nullptr);
}

}  // namespace
