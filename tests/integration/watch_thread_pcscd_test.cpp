// The reader watch thread against a real pcscd: an emulated card put into a vpcd reader by
// vornik-vicc and taken out again gives one insertion and one removal, each announced once,
// and the thread ends on request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "os/pcsc.h"
#include "os/tests/test_support.h"
#include "platform/log.h"
#include "platform/reader.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

std::atomic<int> g_notifications{0};

bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WatchThreadPcscd, InsertAndRemoveThroughTheDaemon) {
  ITEST_REQUIRE_DAEMON(daemon);
  os_test::TempDir root("watch-pcscd");
  os_test::ScopedEnv env("VORNIK_SYSTEM_ROOT", root.path().c_str());
  vornik::SetLogSwitch(true);

  vornik::CReader reader;
  vornik::ProviderHooks hooks;
  hooks.OnConnectStatusChanged = [](vornik::CSampleProvider*) { ++g_notifications; };
  reader.SetProviderHooks(hooks);
  int provider = 0;
  reader.SetProvider(reinterpret_cast<vornik::CSampleProvider*>(&provider));
  g_notifications = 0;

  reader.StartWatchThread();
  ASSERT_TRUE(reader.WaitForStartEvent(15000));
  EXPECT_EQ(2u, reader.dwReaderCount.load()) << "the vpcd reader gives two slots";
  std::wstring first;
  ASSERT_TRUE(reader.ReaderName(0, first));
  EXPECT_EQ(daemon->ReaderName(0), first);

  Vicc vicc;
  std::string error;
  ASSERT_TRUE(InsertCard(*daemon, vicc, 0, {}, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return g_notifications >= 1; }));
  EXPECT_EQ(1u, reader.dwCardPresent.load());
  EXPECT_EQ(0, reader.iCurrentReader.load());
  ASSERT_TRUE(RemoveCard(*daemon, vicc, 0, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return g_notifications >= 2; }));
  EXPECT_EQ(0u, reader.dwCardPresent.load());
  EXPECT_EQ(-1, reader.iCurrentReader.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(2, g_notifications.load()) << "one notification each";

  EXPECT_TRUE(reader.EndWatchThread());
  EXPECT_EQ(0u, reader.hScContextLocal.load()) << "the thread was joined";
  vornik::SetLogSwitch(false);

  std::ifstream in(root.path() / "outfile.txt");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, log.find(": Token Insertion"));
  EXPECT_NE(std::string::npos, log.find(": Token Removal"));
  EXPECT_NE(std::string::npos, log.find(": MyThreadProcCardWatch: Thread cancelled!"));
}

}  // namespace
}  // namespace itest
