// The diagnostic log: switch, entry layout, cuts, the debugger mirror, the hex dump, and
// entries of several threads kept whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/debug_output.h"
#include "platform/log.h"
#include "platform/tests/platform_test_support.h"

namespace {

using platform_test::PlatformEnv;
using ::testing::ElementsAre;

// "Credential Provider - hh:mm:ss:mmmm : " followed by text.
bool HasPrefixAndText(const std::string& entry, const std::string& text) {
  // A '0' in the shape stands for any digit; every other character has to match exactly.
  const std::string shape = "Credential Provider - 00:00:00:0000 : ";
  // Checked first, because it keeps the indexing below, entry[31] included, inside the string.
  if (entry.size() != shape.size() + text.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = shape[i] == '0';
    // isdigit is undefined for negative values, which a plain char above 0x7F can have; hence the
    // cast.
    if (digit ? !std::isdigit(static_cast<unsigned char>(entry[i])) : entry[i] != shape[i]) return false;
  }
  // Index 31 is the first of the four millisecond digits. Milliseconds end at 999, so it has to be
  // 0.
  return entry.compare(shape.size(), std::string::npos, text) == 0 && entry[31] == '0';
}

TEST(Log, SwitchedOffWritesNothingAnywhere) {
  PlatformEnv env;
  os::DebugOutputCapture debug;
  vornik::SetLogSwitch(false);
  vornik::WriteLog("hidden");
  vornik::WriteLogW(L"hidden");
  vornik::WriteLogF("hidden %d", 1);
  // With the switch off the file is not even created, let alone left empty.
  EXPECT_FALSE(std::filesystem::exists(env.Root() / "outfile.txt"));
  EXPECT_TRUE(debug.Texts().empty());
}

TEST(Log, EntryLayoutPercentLiteralAndDebugMirror) {
  PlatformEnv env;
  os::DebugOutputCapture debug;
  // WriteLog takes its text literally. Used as a format, these specifiers would read arguments
  // that were not passed, and %n would write through one.
  vornik::WriteLog("first %s %d %n 100%");
  vornik::WriteLog("second");
  const std::string text = env.LogText();
  // The file begins with an empty line; each entry has no line break of its own.
  ASSERT_EQ('\n', text[0]);
  // The search starts at 1 to skip the line break at the very beginning. In the file a break
  // precedes each entry, so the second one runs to the end of the text.
  const size_t second = text.find('\n', 1);
  ASSERT_NE(std::string::npos, second) << text;
  EXPECT_TRUE(HasPrefixAndText(text.substr(1, second - 1), "first %s %d %n 100%")) << text;
  EXPECT_TRUE(HasPrefixAndText(text.substr(second + 1), "second")) << text;

  const std::vector<std::wstring> texts = debug.Texts();
  ASSERT_EQ(2u, texts.size());
  const std::string firstEntry = text.substr(1, text.find('\n', 1) - 1);
  // The debugger gets the same entry with the break after it instead of before it.
  EXPECT_EQ(std::wstring(firstEntry.begin(), firstEntry.end()) + L"\n", texts[0]);
}

TEST(Log, LongTextReachesTheFileWholeAndTheDebuggerCut) {
  PlatformEnv env;
  os::DebugOutputCapture debug;
  const std::string longText(1500, 'x');
  vornik::WriteLog(longText.c_str());
  EXPECT_THAT(env.LogLines(), ElementsAre(longText));
  ASSERT_EQ(1u, debug.Texts().size());
  const std::wstring mirrored = debug.Texts()[0];
  // The limit covers the whole entry: 38 characters of prefix leave 961 of the 1500 x's, and the
  // closing line break is cut off with the rest.
  EXPECT_EQ(999u, mirrored.size());
  EXPECT_EQ(L'x', mirrored.back()) << "cut inside the text: no line break left";
}

TEST(Log, WideTextInTheAnsiCodePageAndFormattedHelpers) {
  PlatformEnv env;
  vornik::WriteLogW(L"Gr\u00fc\u00dfe");
  vornik::WriteLogF("value %08x of %s", 0xeau, "Debug");
  vornik::WriteLogWF(L"session %ls: 0x%08x", L"12c", 0x50000u);
  // Formatted text is cut at 199 characters, while WriteLog passes long text to the file whole.
  vornik::WriteLogWF(L"%ls", std::wstring(300, L'w').c_str());
  // The literal is split because a hex escape takes in every hex digit that follows: "\xdfe" would
  // be read as one character.
  EXPECT_THAT(env.LogLines(), ElementsAre("Gr\xfc\xdf" "e", "value 000000ea of Debug",
                                          "session 12c: 0x00050000", std::string(199, 'w')));
}

TEST(Log, FileThatCannotBeOpenedLosesTheEntrySilently) {
  PlatformEnv env;
  // The root now points to a directory that does not exist, so the log file cannot be created
  // there.
  os_test::ScopedEnv missing("VORNIK_SYSTEM_ROOT", (env.Root() / "no" / "such").c_str());
  os::DebugOutputCapture debug;
  vornik::WriteLog("lost");
  EXPECT_TRUE(debug.Texts().empty()) << "the debugger output is skipped too";
}

TEST(Log, HexDump) {
  const BYTE sw[] = {0x90, 0x00};
  const BYTE err[] = {0x6A, 0x82};
  EXPECT_STREQ("90  00  ", vornik::HexDump(sw, 2));
  EXPECT_STREQ("6A  82  ", vornik::HexDump(err, 2));
  EXPECT_STREQ("", vornik::HexDump(err, 0));
  EXPECT_STREQ("", vornik::HexDump(err, -1));
  EXPECT_STREQ("", vornik::HexDump(nullptr, 2));
  // 5000 input bytes are accepted and 5001 are refused with an empty string, just like a null
  // pointer or a length of zero or less.
  std::vector<BYTE> big(5001, 0xAB);
  EXPECT_STREQ("", vornik::HexDump(big.data(), 5001));
  // Each byte takes four characters, two digits and two spaces: 1249 * 4 = 4996. Longer accepted
  // input is cut at a whole byte.
  EXPECT_EQ(4996u, std::strlen(vornik::HexDump(big.data(), 5000))) << "1249 bytes rendered";
  EXPECT_EQ(4996u, std::strlen(vornik::HexDump(big.data(), 1249)));
  EXPECT_EQ(4992u, std::strlen(vornik::HexDump(big.data(), 1248)));
}

// Several threads log long entries and render hex dumps at once: every entry arrives whole
// and every thread reads its own rendering.
TEST(LogConcurrency, EntriesAndHexDumpsOfThreadsStayApart) {
  PlatformEnv env;
  constexpr int kThreads = 4;
  constexpr int kEntries = 50;
  std::vector<std::thread> threads;
  // Counted atomically in the threads and checked once after they are joined.
  std::atomic<int> badDumps{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &badDumps] {
      // Each thread has its own letter and its own byte: thread 0 logs 'a' and dumps 0x10, thread
      // 1 logs 'b' and dumps 0x20.
      const std::string text(700, static_cast<char>('a' + t));
      std::vector<BYTE> bytes(100, static_cast<BYTE>(0x10 * (t + 1)));
      char expected[3];
      std::snprintf(expected, sizeof(expected), "%02X", 0x10 * (t + 1));
      for (int i = 0; i < kEntries; ++i) {
        const char* dump = vornik::HexDump(bytes.data(), static_cast<int>(bytes.size()));
        // Another thread's rendering would begin with other digits; a full one has 100 * 4 = 400
        // characters.
        if (std::strncmp(dump, expected, 2) != 0 || std::strlen(dump) != 400) ++badDumps;
        vornik::WriteLog(text.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, badDumps.load());
  const std::vector<std::string> lines = env.LogLines();
  ASSERT_EQ(static_cast<size_t>(kThreads * kEntries), lines.size());
  for (const std::string& line : lines) {
    ASSERT_EQ(700u, line.size());
    // Every line has to consist of one letter, so no entry is mixed with another. The order of the
    // 200 entries is left open.
    EXPECT_EQ(std::string(700, line[0]), line);
  }
}

}  // namespace
