// Registry statuses in words, with the number beside them.
#include <gtest/gtest.h>

#include "os/registry.h"

namespace {

TEST(RegistryErrorText, WordsAndNumber) {
  struct Case {
    LSTATUS status;
    const char* text;
  } kCases[] = {
      {ERROR_BUSY, "the registry is locked by another process (error 170)"},
      {ERROR_DISK_FULL, "the disk is full (error 112)"},
      {ERROR_ACCESS_DENIED, "access is denied (the hive or its folder belongs to another account) (error 5)"},
      {ERROR_BADDB, "the hive file is not a registry hive (error 1009)"},
      // No words of ours: the system's message text, without its full stop.
      {ERROR_INVALID_FUNCTION, "Incorrect function (error 1)"},
      {0x12345, "unknown error (error 74565)"},
  };
  for (const Case& c : kCases) EXPECT_EQ(os::RegistryErrorText(c.status), c.text) << c.status;
}

}  // namespace
