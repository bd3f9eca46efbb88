// vornik-reg: export and import give the same hive back, a file as regedit writes it
// (UTF-16LE, CR LF, continued hex lines, deletions) imports, bad input is refused with its
// line number and changes nothing, and the reg.exe-style commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "apps/reg/commands.h"
#include "os/codepage.h"
#include "os/registry.h"
#include "project_version.h"
#include "os/tests/test_support.h"

namespace {

using ::testing::HasSubstr;

struct Result {
  int code;
  std::string out;
  std::string err;
};

class RegTool : public ::testing::Test {
 protected:
  // Runs the tool in this process through reg::Run. The program name is inserted before argv is
  // filled, because argv points into the strings of args and a later insertion would leave those
  // pointers dangling.
  Result Reg(std::vector<std::string> args) {
    args.insert(args.begin(), "vornik-reg");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int code = reg::Run(static_cast<int>(argv.size()), argv.data(), out, err);
    return {code, out.str(), err.str()};
  }
  // Builds a path inside the test's temporary folder without creating anything, so it also serves
  // for files that must not exist.
  std::string File(const std::string& name) const { return (tmp_.path() / name).string(); }
  void WriteBytes(const std::string& name, const std::vector<BYTE>& bytes) const {
    std::ofstream(File(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<BYTE> ReadBytes(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A .reg text as regedit writes it: UTF-16LE with its mark, CR LF.
  void WriteRegedit(const std::string& name, const std::wstring& text) const {
    // The test texts use a bare \n, and each becomes CR LF here. A text that already held CR LF
    // would get a second CR.
    std::wstring crlf;
    for (wchar_t c : text) {
      if (c == L'\n') crlf += L'\r';
      crlf += c;
    }
    std::vector<BYTE> bytes = {0xFF, 0xFE};
    const std::vector<BYTE> body = os::EncodeUtf16Le(crlf);
    bytes.insert(bytes.end(), body.begin(), body.end());
    WriteBytes(name, bytes);
  }
  // Reads the value through a registry object of its own, so it sees what the tool has stored and
  // not state the tool keeps in memory. The first query asks for the size and the second for the
  // bytes. False means that the key or the value could not be read, which the tests also use to
  // prove a deletion.
  bool Get(const wchar_t* key, const wchar_t* name, DWORD* type, std::vector<BYTE>* data) {
    auto registry = os::MakeHiveRegistry(os::HiveRegistryOptions{root_.string(), std::chrono::milliseconds(5000)});
    HKEY h = nullptr;
    if (registry->RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LSTATUS rc = registry->RegQueryValueExW(h, name, nullptr, type, nullptr, &size);
    data->assign(size, 0);
    if (rc == ERROR_SUCCESS) rc = registry->RegQueryValueExW(h, name, nullptr, type, data->data(), &size);
    registry->RegCloseKey(h);
    return rc == ERROR_SUCCESS;
  }
  // Gives the file back as a string so that two exports can be compared byte for byte. The check
  // is EXPECT because gtest's ASSERT macros need a function that returns void.
  std::string Export(const std::string& name) {
    const Result r = Reg({"export", "HKLM\\SOFTWARE", File(name), "/y"});
    EXPECT_EQ(0, r.code) << r.err;
    const std::vector<BYTE> b = ReadBytes(name);
    return std::string(b.begin(), b.end());
  }

  // The order of these three members matters: root_ is built from tmp_, and env_ takes its text
  // from root_. Destruction runs backwards, so the environment variable is dealt with before the
  // folder goes.
  os_test::TempDir tmp_{"reg"};
  std::filesystem::path root_ = tmp_.path() / "root";
  os_test::ScopedEnv env_{"VORNIK_SYSTEM_ROOT", root_.c_str()};
};

// One file with most forms the parser knows. Old is created, given a value and then deleted, and
// Logon is opened a second time to remove Count, so the expected result depends on the operations
// being applied in file order. The empty list, the continued list and the escaped quotes each
// reach a separate branch of ParseRegFile.
const wchar_t* const kDeployment =
    L"Windows Registry Editor Version 5.00\n"
    L"\n"
    L"; the logon settings\n"
    L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon]\n"
    L"\"Debug\"=hex:01\n"
    L"\"SICRYPT\"=hex:50,00,50,01\n"
    L"\"User\"=\"Gr\u00fc\u00dfe \\\"quoted\\\" back\\\\slash\"\n"
    L"\"Count\"=dword:0000002a\n"
    L"@=\"default\"\n"
    L"\"Multi\"=hex(7):41,00,00,00,42,00,00,00,00,00\n"
    L"\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    L"  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e\n"
    L"\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
    L"\n"
    L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon\\Nested\\Deeper]\n"
    L"\"Empty\"=hex:\n"
    L"\n"
    L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
    L"\"gone\"=\"x\"\n"
    L"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
    L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon]\n"
    L"\"Count\"=-\n";

TEST_F(RegTool, RegeditFileImportsAndExportImportGivesTheSameHive) {
  WriteRegedit("deploy.reg", kDeployment);
  Result r = Reg({"import", File("deploy.reg")});
  ASSERT_EQ(0, r.code) << r.err;

  DWORD type = 0;
  std::vector<BYTE> data;
  // The file spells the name Debug; asking for debug also shows that value names are found without
  // regard to case.
  ASSERT_TRUE(Get(L"SOFTWARE\\Quorvane\\Logon", L"debug", &type, &data));
  EXPECT_EQ(REG_BINARY, type);
  EXPECT_EQ(std::vector<BYTE>({1}), data);
  ASSERT_TRUE(Get(L"SOFTWARE\\Quorvane\\Logon", L"User", &type, &data));
  EXPECT_EQ(REG_SZ, type);
  // The escapes are resolved in the stored text, and the two zero bytes are the terminator that
  // counts as part of REG_SZ data.
  std::vector<BYTE> user = os::EncodeUtf16Le(L"Gr\u00fc\u00dfe \"quoted\" back\\slash");
  user.insert(user.end(), {0, 0});
  EXPECT_EQ(user, data);
  ASSERT_TRUE(Get(L"SOFTWARE\\Quorvane\\Logon", L"Long", &type, &data));
  // 22 bytes stand before the backslash and 25 after it, so a lost continuation line would show up
  // as a smaller size.
  EXPECT_EQ(47u, data.size());
  ASSERT_TRUE(Get(L"SOFTWARE\\Quorvane\\Logon", L"Q", &type, &data));
  // hex(b) is read as hexadecimal 11, the number of REG_QWORD.
  EXPECT_EQ(REG_QWORD, type);
  // The file has no line for Nested alone, so the import has to create the missing parent on the
  // way to Deeper.
  ASSERT_TRUE(Get(L"SOFTWARE\\Quorvane\\Logon\\Nested\\Deeper", L"Empty", &type, &data));
  EXPECT_TRUE(data.empty());
  EXPECT_FALSE(Get(L"SOFTWARE\\Quorvane\\Logon", L"Count", &type, &data)) << "deleted by the file";
  EXPECT_FALSE(Get(L"SOFTWARE\\Old", L"gone", &type, &data)) << "key deleted by the file";

  // Export, import into an empty hive, export again: the same file.
  const std::string first = Export("first.reg");
  // The UTF-16LE byte-order mark, which ParseRegFile needs to recognise the encoding when the file
  // is imported again.
  EXPECT_EQ("\xFF\xFE", first.substr(0, 2));
  // Without this the second import would run over the values already there, and equal exports
  // would prove nothing about what the first file holds.
  std::filesystem::remove_all(root_);
  r = Reg({"import", File("first.reg")});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(first, Export("second.reg"));
  // The empty name is the default value, written as @= in the file; it has to survive the round
  // trip too.
  ASSERT_TRUE(Get(L"SOFTWARE\\Quorvane\\Logon", L"", &type, &data));
  EXPECT_EQ(REG_SZ, type);
}

// Each case must fail with exit code 1, name the right line and leave the hive's export identical
// to the one taken before.
TEST_F(RegTool, BadInputIsRefusedWithItsLineAndChangesNothing) {
  WriteRegedit("base.reg", kDeployment);
  ASSERT_EQ(0, Reg({"import", File("base.reg")}).code);
  const std::string before = Export("before.reg");

  const struct {
    const char* name;
    std::wstring body;  // after the header line and a blank line: starts at line 3
    std::string message;
  } kCases[] = {
      {"unknown type", L"[HKLM\\SOFTWARE\\A]\n\"v\"=str:12\n", "line 4: unknown data type"},
      {"bad hex", L"[HKLM\\SOFTWARE\\A]\n\"v\"=hex:01,2g\n", "line 4: bad hex data"},
      {"bad dword", L"[HKLM\\SOFTWARE\\A]\n\"v\"=dword:123456789\n", "line 4: bad dword data"},
      {"outside HKLM", L"[HKLM\\SOFTWARE\\A]\n\"ok\"=\"1\"\n[HKEY_CURRENT_USER\\X]\n",
       "line 5: the key HKEY_CURRENT_USER\\X is not under HKEY_LOCAL_MACHINE"},
      {"value before key", L"\"v\"=\"x\"\n", "line 3: a value before any key"},
      {"unterminated string", L"[HKLM\\SOFTWARE\\A]\n\"v\"=\"x\n", "line 4: bad string data"},
  };
  for (const auto& c : kCases) {
    WriteRegedit("bad.reg", std::wstring(L"Windows Registry Editor Version 5.00\n\n") + c.body);
    const Result r = Reg({"import", File("bad.reg")});
    EXPECT_EQ(1, r.code) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(before, Export("after.reg")) << c.name << ": the hive is unchanged";
  }
  // Plain bytes without a mark, read as UTF-8. The key line stands where the header should be, so
  // the first line is the one reported.
  WriteBytes("nohdr.reg", {'[', 'H', 'K', 'L', 'M', ']', '\n'});
  const Result r = Reg({"import", File("nohdr.reg")});
  EXPECT_THAT(r.err, HasSubstr("line 1: not a \"Windows Registry Editor Version 5.00\" file"));
}

// Names with U+0000, CR or LF: the registry cuts them at the NUL and a .reg line cannot
// carry them, so they are refused where they come in, with the line or argument named.
TEST_F(RegTool, NamesWithNulOrLineBreaksAreRefused) {
  WriteRegedit("base.reg", kDeployment);
  ASSERT_EQ(0, Reg({"import", File("base.reg")}).code);
  const std::string before = Export("before.reg");
  const std::wstring header = L"Windows Registry Editor Version 5.00\n\n";
  // The NUL is added as std::wstring(1, L'\0') because a wide literal turned into a string stops
  // at its first NUL, and the case would then test a shorter, valid name. The messages show the
  // character as \0, \r or \n, so the error itself stays on one line.
  const struct {
    const char* name;
    std::wstring file;               // imported when not empty
    std::vector<std::string> args;   // else the command
    std::string message;
  } kCases[] = {
      {"NUL in a value name", header + L"[HKLM\\SOFTWARE\\A]\n\"a" + std::wstring(1, L'\0') + L"b\"=hex:01\n",
       {}, "line 4: bad value name a\\0b: a key or value name cannot hold U+0000, CR or LF"},
      {"NUL in a key name", header + L"[HKLM\\SOFTWARE\\A" + std::wstring(1, L'\0') + L"B]\n",
       {}, "line 3: bad key name A\\0B: a key or value name cannot hold"},
      {"LF in a value name through add", L"",
       {"add", "HKLM\\SOFTWARE\\A", "/v", "a\nb", "/t", "REG_BINARY", "/d", "01"},
       "/v a\\nb: a key or value name cannot hold"},
      {"CR in a value name through add", L"",
       {"add", "HKLM\\SOFTWARE\\A", "/v", "a\rb", "/d", "x"}, "/v a\\rb: a key or value name"},
      {"LF in a key name through add", L"",
       {"add", "HKLM\\SOFTWARE\\A\nB", "/v", "x", "/d", "x"}, "bad key name A\\nB: a key or value"},
      {"LF in a value name through query", L"",
       {"query", "HKLM\\SOFTWARE", "/v", "a\nb"}, "/v a\\nb"},
  };
  for (const auto& c : kCases) {
    Result r;
    // A case holds either a file or a command line; an empty file text selects the command.
    if (!c.file.empty()) {
      WriteRegedit("bad.reg", c.file);
      r = Reg({"import", File("bad.reg")});
    } else {
      r = Reg(c.args);
    }
    EXPECT_EQ(1, r.code) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(before, Export("after.reg")) << c.name << ": the hive is unchanged";
  }
  // What export writes imports again.
  ASSERT_EQ(0, Reg({"import", File("before.reg")}).code);
}

// Covers two things the other tests leave out: a version 5 file in UTF-8 without a mark, and
// --hive, which makes the tool work on one hive file instead of the system root.
TEST_F(RegTool, Utf8FileAndAnApplicationHive) {
  // The key line names just the root, which splits into no components, so the value lands in the
  // top key of the hive.
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n\"Debug\"=hex:01\n";
  WriteBytes("app.reg", std::vector<BYTE>(text.begin(), text.end()));
  const std::string hive = File("Debug");
  ASSERT_EQ(0, Reg({"--hive", hive, "import", File("app.reg")}).code);
  // Default options are enough here, since the hive is loaded by its path and not found through a
  // system root.
  auto registry = os::MakeHiveRegistry(os::HiveRegistryOptions{});
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, registry->RegLoadAppKeyW(os::MultiByteToWide(CP_UTF8, hive).c_str(), &h,
                                                    KEY_READ, REG_PROCESS_APPKEY, 0));
  BYTE b = 0;
  // The buffer is exactly as large as the expected value, so longer data would make the query fail
  // instead of passing unnoticed.
  DWORD size = 1;
  EXPECT_EQ(ERROR_SUCCESS, registry->RegQueryValueExW(h, L"Debug", nullptr, nullptr, &b, &size));
  EXPECT_EQ(1, b);
  registry->RegCloseKey(h);
  EXPECT_EQ(1, Reg({"--hive", File("missing"), "query", "HKLM"}).code) << "a read creates no hive";
  EXPECT_FALSE(std::filesystem::exists(File("missing")));
}

// REGEDIT4, as older tools write it: ANSI text (Windows-1252 here), hex(2) and hex(7) with
// ANSI strings; the values end up as a version 5 file holds them.
TEST_F(RegTool, Regedit4FileInTheAnsiCodePage) {
  // \xE9 is a single byte for é in Windows-1252 and is not valid UTF-8 before a quote, so the User
  // value comes out right only if the file is decoded as ANSI.
  const std::string text =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon]\r\n"
      "\"User\"=\"Jos\xE9\"\r\n\"Path\"=hex(2):25,53,59,53,25,00\r\n"
      "\"Multi\"=hex(7):61,00,e9,00,00\r\n\"DESfire\"=hex:4c,4f,47\r\n";
  WriteBytes("old.reg", std::vector<BYTE>(text.begin(), text.end()));
  const std::string hive = File("hive");
  ASSERT_EQ(0, Reg({"--hive", hive, "import", File("old.reg")}).code);
  auto registry = os::MakeHiveRegistry(os::HiveRegistryOptions{});
  HKEY root = nullptr, h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, registry->RegLoadAppKeyW(os::MultiByteToWide(CP_UTF8, hive).c_str(), &root,
                                                    KEY_READ, REG_PROCESS_APPKEY, 0));
  ASSERT_EQ(ERROR_SUCCESS, registry->RegOpenKeyExW(root, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &h));
  // Data beyond 64 bytes would make the query fail. The longest value here is %SYS% with its
  // terminator, 6 characters or 12 bytes in UTF-16.
  auto value = [&](const wchar_t* name, DWORD* type) {
    BYTE data[64] = {};
    DWORD size = sizeof data;
    EXPECT_EQ(ERROR_SUCCESS, registry->RegQueryValueExW(h, name, nullptr, type, data, &size)) << name;
    return std::vector<BYTE>(data, data + size);
  };
  DWORD type = 0;
  // Adding L'\0' puts a real character on the string, so the expected bytes include the
  // terminator.
  EXPECT_EQ(value(L"User", &type), os::EncodeUtf16Le(std::wstring(L"Jos\u00E9") + L'\0'));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(value(L"Path", &type), os::EncodeUtf16Le(std::wstring(L"%SYS%") + L'\0'));
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  // The length 5 is given because the text has NULs inside. Five ANSI bytes in the file become ten
  // in the registry: the two items, their terminators and the NUL that closes the list.
  EXPECT_EQ(value(L"Multi", &type), os::EncodeUtf16Le(std::wstring(L"a\0\u00E9\0\0", 5)));
  // Plain hex is binary data, so its three bytes are stored unchanged even in a REGEDIT4 file.
  EXPECT_EQ(value(L"DESfire", &type), (std::vector<BYTE>{0x4C, 0x4F, 0x47}));
  // The subkey is closed before the root handle through which it was opened.
  registry->RegCloseKey(h);
  registry->RegCloseKey(root);
}

// The steps build on each other: what one command adds, the later ones replace, query and delete,
// so their order cannot be changed freely.
TEST_F(RegTool, AddQueryDeleteInTheMannerOfRegExe) {
  const std::string key = "HKLM\\SOFTWARE\\Quorvane\\Logon";
  ASSERT_EQ(0, Reg({"add", key, "/v", "OfferReset", "/t", "REG_BINARY", "/d", "01"}).code);
  EXPECT_EQ(1, Reg({"add", key, "/v", "OfferReset", "/t", "REG_BINARY", "/d", "00"}).code)
      << "an existing value needs /f";
  // Writes 00 over 01, and the query below expects 00, which proves that /f replaced the data and
  // did not merely return success.
  ASSERT_EQ(0, Reg({"add", key, "/v", "OfferReset", "/t", "REG_BINARY", "/d", "00", "/f"}).code);
  ASSERT_EQ(0, Reg({"add", key, "/v", "N", "/t", "REG_DWORD", "/d", "0x2a"}).code);
  // One more than 4294967295, the largest DWORD.
  EXPECT_EQ(1, Reg({"add", key, "/v", "B", "/t", "REG_DWORD", "/d", "4294967296"}).code);
  EXPECT_EQ(1, Reg({"add", key, "/v", "B", "/t", "REG_FOO", "/d", "1"}).code);
  // Two characters pass the test for an even number of digits, so it is the g that gets this
  // refused.
  EXPECT_EQ(1, Reg({"add", key, "/v", "B", "/t", "REG_BINARY", "/d", "0g"}).code);

  Result r = Reg({"query", key});
  ASSERT_EQ(0, r.code);
  // The output is compared with its spacing of four blanks between columns, since scripts may read
  // it in that form.
  EXPECT_THAT(r.out, HasSubstr("    OfferReset    REG_BINARY    00\n"));
  EXPECT_THAT(r.out, HasSubstr("    N    REG_DWORD    0x2a\n"));
  EXPECT_EQ(1, Reg({"query", key, "/v", "Missing"}).code);

  EXPECT_EQ(1, Reg({"delete", key, "/v", "N"}).code) << "delete needs /f";
  ASSERT_EQ(0, Reg({"delete", key, "/v", "N", "/f"}).code);
  EXPECT_EQ(1, Reg({"query", key, "/v", "N"}).code);
  // Deletes the parent, so the query on Logon that follows shows that the subkeys went with it.
  ASSERT_EQ(0, Reg({"delete", "HKLM\\SOFTWARE\\Quorvane", "/f"}).code);
  EXPECT_EQ(1, Reg({"query", key}).code);
  // The root cannot be deleted, not even with /f.
  EXPECT_EQ(1, Reg({"delete", "HKLM", "/f"}).code);

  r = Reg({"--version"});
  EXPECT_EQ(0, r.code);
  // The version macro is a string literal that the compiler joins to the text before it.
  EXPECT_THAT(r.out, HasSubstr("vornik-reg " VORNIK_PROJECT_VERSION));
}

}  // namespace

// What a person reads when a command fails: one line each, with every byte of an argument
// visible, and a registry status in words with its number.
TEST_F(RegTool, ErrorsAreOneLineInWords) {
  // The messages are matched in full where the tool writes them itself, with control characters
  // expected in escaped form: ESC as \x1B, a tab as \t and a line feed as \n.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    size_t lines;  // CLI11 adds a line of its own: "Run with --help for more information."
  } kCases[] = {
      {"a type with a line break", {"add", "HKLM\\SOFTWARE\\A", "/v", "x", "/t", "REG_\nSZ", "/d", "1"},
       "ERROR: unknown type REG_\\nSZ\n", 1},
      {"a file name with control characters", {"import", File("a\x1b[2J\tb.reg")},
       "ERROR: cannot read " + File("a\\x1B[2J\\tb.reg") + "\n", 1},
      {"an argument CLI11 refuses", {"query", "HKLM\\SOFTWARE", "extra\nERROR: forged"},
       "extra\\nERROR: forged", 2},
      {"a hive that cannot be created",
       {"--hive", File("missing/folder/x.hive"), "add", "HKLM\\SOFTWARE\\A"},
       "ERROR: " + File("missing/folder/x.hive") +
           ": cannot create the hive: the folder of the hive does not exist (error 3)\n", 1},
  };
  for (const Case& c : kCases) {
    const Result r = Reg(c.args);
    // Any nonzero code will do here, because one of the cases is refused by CLI11 and not by the
    // tool's own checks.
    EXPECT_NE(r.code, 0) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
    // Counting line feeds in the whole error output catches an argument that breaks the line,
    // which the substring match alone would miss: the forged ERROR text must stay inside the one
    // message.
    EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), c.lines) << c.name << ": " << r.err;
  }
}
