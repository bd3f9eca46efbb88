// The configuration store: reads with their fallback and log lines, writes that create the
// key and keep long values whole, the scrambled and protected PIN values, "AutoPIN" moved
// to its protected form, and the failures of the hive and of the data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "os/protect.h"
#include "os/registry.h"
#include "crypto/record_cipher.h"
#include "platform/config_store.h"
#include "platform/reader.h"
#include "platform/tests/platform_test_support.h"

namespace {

using platform_test::B;
using platform_test::PlatformEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The "Registry busy" lines expected in the locked-hive tests spell out this key's path in full,
// so a change of the constant breaks those literals too.
const wchar_t* const kKey = vornik::kConfigKey;
// Two ATRs that differ in bytes and length (7 and 6), each used whole as a scrambling key: a value
// written under one has to come out different under the other.
const std::vector<BYTE> kAtrA = B({0x3B, 0x9C, 0x96, 0x81, 0x31, 0xFE, 0x45});
const std::vector<BYTE> kAtrB = B({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F});

// GoogleTest builds a new fixture for each test, so every TEST_F starts with its own environment
// and with a reader that has no ATR set. Tests of scrambled values therefore call SetAtr first.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // Reads valueName of the configuration key into a buffer of `size` bytes.
  bool Read(const wchar_t* valueName, DWORD size, std::vector<BYTE>& out, bool scrambled = false) {
    // The 0xEE fill makes bytes that the read did not store recognisable. Only a successful read
    // trims the vector to the stored length; after a failure it still has `size` bytes, so its
    // content says nothing about the value.
    out.assign(size, 0xEE);
    DWORD type = REG_BINARY;
    // In and out: the buffer's capacity on the way in, the number of bytes delivered on the way
    // out.
    DWORD length = size;
    const bool ok = reader_.ReadFromRegEx(kKey, &type, out.data(), &length, valueName, scrambled);
    if (ok) out.resize(length);
    return ok;
  }
  bool Write(const wchar_t* valueName, const std::vector<BYTE>& data, bool scrambled = false) {
    return reader_.WriteToRegEx(kKey, REG_BINARY, data.data(), static_cast<DWORD>(data.size()),
                                valueName, scrambled);
  }
  void SetAtr(const std::vector<BYTE>& atr) {
    reader_.SetLastATR(atr.data(), static_cast<int>(atr.size()));
  }

  // Declared before reader_, so the environment is set up before the reader exists and torn down
  // after it is gone.
  PlatformEnv env_;
  vornik::CReader reader_;
};

// Nothing is stored beforehand, so the configuration key does not exist. The three log lines are
// the whole fallback path in order: the key fails to open, the connect works, and the hive file
// fails to load (2 is ERROR_FILE_NOT_FOUND).
TEST_F(ConfigStoreTest, MissingKeyLogsOpenConnectAndHiveLoadAndCreatesNoFile) {
  std::vector<BYTE> out;
  EXPECT_FALSE(Read(L"Debug", 1, out));
  EXPECT_THAT(env_.LogLines(), ElementsAre("ReadFromRegEx: RegOpenKeyEx error: 00000002",
                                           "RegConnectRegistry success!",
                                           "RegLoadAppKey error: 00000002"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reader_.lLastError);
  // The fallback names its hive file after the value being read, here "Debug" directly under the
  // system root.
  EXPECT_FALSE(std::filesystem::exists(env_.Root() / "Debug")) << "a failed load creates nothing";

  env_.ClearLog();
  BYTE path[10];
  DWORD length = 99;
  // GetTypePath and GetAutoPIN run through the same fallback as ReadFromRegEx; just the first of
  // their three lines carries the method's own name.
  EXPECT_FALSE(reader_.GetTypePath(1, path, &length));
  EXPECT_FALSE(reader_.GetAutoPIN(path, &length));
  EXPECT_THAT(env_.LogLines(),
              ElementsAre("GetTypePath: RegOpenKeyEx error: 00000002", "RegConnectRegistry success!",
                          "RegLoadAppKey error: 00000002", "GetAutoPIN: RegOpenKeyEx error: 00000002",
                          "RegConnectRegistry success!", "RegLoadAppKey error: 00000002"));
}

// The fallback hive comes from the system root, never from the current directory.
TEST_F(ConfigStoreTest, FallbackReadsTheHiveOfTheSystemRootOnly) {
  const std::filesystem::path cwd = env_.Root() / "cwd";
  std::filesystem::create_directories(cwd);
  // Builds a fallback hive: the file is loaded as a private hive, and the value is set directly on
  // its root key, without a subkey. The handle has to be closed, because that unloads the hive and
  // REG_PROCESS_APPKEY asks for exclusive use while it is loaded.
  auto plant = [&](const std::filesystem::path& file, BYTE value) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, env_.Registry().RegLoadAppKeyW(file.wstring().c_str(), &h,
                                                            KEY_ALL_ACCESS, REG_PROCESS_APPKEY, 0));
    ASSERT_EQ(ERROR_SUCCESS, env_.Registry().RegSetValueExW(h, L"OfferReset", 0, REG_BINARY, &value, 1));
    env_.Registry().RegCloseKey(h);
  };
  // The two planted hives hold different bytes, 0x01 here and 0x07 in the system root, so the
  // value read tells which file it came from.
  plant(cwd / "OfferReset", 0x01);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  std::vector<BYTE> out;
  // The result is kept and checked only after the old directory is back. The current directory
  // belongs to the whole process, and a failed check in between would otherwise leave later tests
  // in this one.
  const bool plantedRead = Read(L"OfferReset", 1, out);
  std::filesystem::current_path(before);
  EXPECT_FALSE(plantedRead) << "a hive in the current directory is not looked at";

  plant(env_.Root() / "OfferReset", 0x07);
  env_.ClearLog();
  ASSERT_TRUE(Read(L"OfferReset", 1, out));
  EXPECT_EQ(B({0x07}), out);
  // The key is still missing, so the first two lines are those of a failed read; the value 0x07
  // comes from the loaded hive.
  EXPECT_THAT(env_.LogLines(), ElementsAre("ReadFromRegEx: RegOpenKeyEx error: 00000002",
                                           "RegConnectRegistry success!", "RegLoadAppKey success!"));
  // A value name that is a path is no hive file name.
  env_.ClearLog();
  EXPECT_FALSE(Read(L"../cwd/OfferReset", 1, out));
  // ERROR_BAD_PATHNAME rather than ERROR_FILE_NOT_FOUND shows that the name itself was refused,
  // not that a file was looked for and found missing.
  EXPECT_EQ(ERROR_BAD_PATHNAME, reader_.lLastError);
}

TEST_F(ConfigStoreTest, ReadsAcceptAnyTypeAndRefuseValuesLargerThanTheBuffer) {
  // Stored as REG_DWORD although Read passes REG_BINARY in: the type handed in does not filter, so
  // only the size decides whether the read succeeds.
  env_.SetValue(kKey, L"Debug", REG_DWORD, B({1, 0, 0, 0}));
  env_.SetValue(kKey, L"OfferReset", REG_BINARY, B({0}));
  std::vector<BYTE> out;
  env_.ClearLog();
  EXPECT_FALSE(Read(L"Debug", 1, out)) << "a four-byte Debug counts as a failed read";
  // 0xea is 234, ERROR_MORE_DATA: four bytes do not fit the one-byte buffer.
  EXPECT_THAT(env_.LogLines(), ElementsAre("RegQueryValueEx Debug error: 000000ea"));
  EXPECT_EQ(ERROR_MORE_DATA, reader_.lLastError);
  ASSERT_TRUE(Read(L"Debug", 4, out));
  EXPECT_EQ(B({1, 0, 0, 0}), out);
  ASSERT_TRUE(Read(L"OfferReset", 1, out));
  EXPECT_EQ(B({0}), out);
  EXPECT_EQ(ERROR_SUCCESS, reader_.lLastError);
  env_.ClearLog();
  // The key exists by now, so a missing value ends at the query with a single line; the hive
  // fallback is for a key that does not open.
  EXPECT_FALSE(Read(L"User", 260, out));
  EXPECT_THAT(env_.LogLines(), ElementsAre("RegQueryValueEx User error: 00000002"));
}

TEST_F(ConfigStoreTest, TypePathByCardType) {
  // The card type picks the value name, with 1 to 6 as the valid range. Each stored path ends in
  // its own type number, so reading the wrong family's value would show.
  const struct {
    BYTE type;
    const wchar_t* name;
  } kFamilies[] = {{1, L"SICRYPT"}, {2, L"PROTOS"}, {3, L"idCOS"},
                   {4, L"MIFARE"},  {5, L"DESfire"}, {6, L"JCOP"}};
  for (const auto& f : kFamilies) {
    env_.SetValue(kKey, f.name, REG_BINARY, B({0x50, 0x00, f.type}));
  }
  for (const auto& f : kFamilies) {
    BYTE data[10] = {};
    // Zero on entry, yet the read succeeds: GetTypePath uses the length as output only and relies
    // on the caller's buffer having room for 10 bytes.
    DWORD length = 0;
    ASSERT_TRUE(reader_.GetTypePath(f.type, data, &length)) << f.type;
    EXPECT_EQ(B({0x50, 0x00, f.type}), std::vector<BYTE>(data, data + length));
  }
  env_.ClearLog();
  // 0 and 7 lie just outside the valid range and 255 is the largest BYTE. They fail without a log
  // line, unlike a failed registry query.
  for (BYTE bad : {BYTE{0}, BYTE{7}, BYTE{255}}) {
    BYTE data[10] = {};
    DWORD length = 0;
    EXPECT_FALSE(reader_.GetTypePath(bad, data, &length)) << int(bad);
  }
  EXPECT_THAT(env_.LogLines(), IsEmpty());

  // Eleven bytes, one more than the 10-byte limit, so the query reports ERROR_MORE_DATA and no
  // truncated path is returned.
  env_.SetValue(kKey, L"MIFARE", REG_BINARY, std::vector<BYTE>(11, 1));
  BYTE data[10] = {};
  DWORD length = 0;
  EXPECT_FALSE(reader_.GetTypePath(4, data, &length));
  EXPECT_THAT(env_.LogLines(), ElementsAre("RegQueryValueEx (GetTypePath) MIFARE error: 000000ea"));
}

TEST_F(ConfigStoreTest, WriteCreatesTheKeyAndKeepsLongValuesWhole) {
  std::vector<BYTE> value(524);
  // As 7 is odd, the low byte of i * 7 takes all 256 values before it repeats, so a cut, a gap or
  // a shift inside the 524 bytes would break the comparison.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(i * 7);
  ASSERT_TRUE(Write(L"User", value));
  // One line only: the failed open is logged, then the write creates the key and goes on.
  EXPECT_THAT(env_.LogLines(), ElementsAre("WriteToRegEx RegOpenKeyEx error: 00000002, try RegConnectRegistry"));
  std::vector<BYTE> stored;
  DWORD type = 0;
  ASSERT_TRUE(env_.GetValue(kKey, L"User", stored, &type));
  EXPECT_EQ(value, stored);
  EXPECT_EQ(REG_BINARY, type);
  // A zero length is a valid write. `stored` still holds the 524 bytes of "User", so finding it
  // empty afterwards proves that "Domain" exists with no data.
  ASSERT_TRUE(Write(L"Domain", {}));
  ASSERT_TRUE(env_.GetValue(kKey, L"Domain", stored));
  EXPECT_THAT(stored, IsEmpty());
}

// The per-card PIN value: scrambled under the last ATR, protected for this account.
TEST_F(ConfigStoreTest, ScrambledPinReadsBackOnlyUnderTheSameAtr) {
  const std::vector<BYTE> pin = B({'1', '2', '3', '4', '5', '6', '7', '8'});
  const wchar_t* cid = L"0102030405060708";
  env_.ClearLog();
  EXPECT_FALSE(Write(cid, pin, true)) << "no card detected yet: no key";
  // The key is opened before the card key is checked, which is why the failed open is logged ahead
  // of the refusal.
  EXPECT_THAT(env_.LogLines(), ElementsAre("WriteToRegEx RegOpenKeyEx error: 00000002, try RegConnectRegistry",
                                           "WriteToRegEx: no card key to scramble 0102030405060708"));

  SetAtr(kAtrA);
  ASSERT_TRUE(Write(cid, pin, true));
  std::vector<BYTE> stored;
  ASSERT_TRUE(env_.GetValue(kKey, cid, stored));
  EXPECT_GT(stored.size(), pin.size()) << "the stored value is a protected blob";
  // std::search returns the end when the sequence does not occur: the PIN's bytes appear nowhere
  // in the blob.
  EXPECT_EQ(stored.end(), std::search(stored.begin(), stored.end(), pin.begin(), pin.end()));

  std::vector<BYTE> out;
  // Ten bytes are enough for the 8-byte PIN although the stored blob may be longer: for a
  // scrambled read the buffer limit applies to the plain value, not to what is stored.
  ASSERT_TRUE(Read(cid, 10, out, true));
  EXPECT_EQ(pin, out);
  // The protection is tied to the account, not to the card, so the blob still opens under another
  // ATR. Only the descrambling goes wrong: the call returns true with different bytes, and a
  // caller cannot tell a wrong card from the return value.
  SetAtr(kAtrB);
  ASSERT_TRUE(Read(cid, 10, out, true));
  EXPECT_NE(pin, out);
  SetAtr(kAtrA);
  EXPECT_FALSE(Read(cid, 4, out, true)) << "buffer smaller than the PIN";
  EXPECT_EQ(ERROR_MORE_DATA, reader_.lLastError);

  // Written in scrambled form only (no protection): descrambled directly.
  std::vector<BYTE> scrambledOnly = pin;
  BYTE state[256];
  ASSERT_TRUE(CipherKeySetup(state, kAtrA.data(), static_cast<int>(kAtrA.size())));
  // CipherCrypt works in place, so a copy is scrambled and `pin` stays available for the
  // comparison.
  CipherCrypt(state, scrambledOnly.data(), static_cast<int>(scrambledOnly.size()));
  // Eight scrambled bytes that are no protected blob are still accepted by the read. A blob with a
  // flipped bit is not; TamperedBlobFailsCleanly keeps the two cases apart.
  env_.SetValue(kKey, L"00000000000000aa", REG_BINARY, scrambledOnly);
  ASSERT_TRUE(Read(L"00000000000000aa", 10, out, true));
  EXPECT_EQ(pin, out);
}

TEST_F(ConfigStoreTest, TamperedBlobFailsCleanly) {
  const std::vector<BYTE> pin = B({'4', '3', '2', '1'});
  SetAtr(kAtrA);
  ASSERT_TRUE(Write(L"1111111111111111", pin, true));
  std::vector<BYTE> stored;
  ASSERT_TRUE(env_.GetValue(kKey, L"1111111111111111", stored));
  // First, middle and last byte. Each round starts again from the intact blob, so exactly one bit
  // is wrong at a time.
  for (size_t at : {size_t{0}, stored.size() / 2, stored.size() - 1}) {
    std::vector<BYTE> bad = stored;
    bad[at] ^= 0x01;
    env_.SetValue(kKey, L"1111111111111111", REG_BINARY, bad);
    std::vector<BYTE> buffer(10, 0xEE);
    DWORD type = 0;
    DWORD length = 10;
    env_.ClearLog();
    EXPECT_FALSE(reader_.ReadFromRegEx(kKey, &type, buffer.data(), &length, L"1111111111111111", true));
    // All ten bytes still hold the fill: nothing of a value that fails to unprotect is copied out,
    // not even in part.
    EXPECT_EQ(std::vector<BYTE>(10, 0xEE), buffer) << "the caller's buffer is untouched";
    // 0xd is 13, ERROR_INVALID_DATA.
    EXPECT_THAT(env_.LogLines(), ElementsAre("ReadFromRegEx: 1111111111111111 does not unprotect: 0000000d"));
  }
}

// A protected value written by one process reads back in another.
TEST_F(ConfigStoreTest, ProtectedValueSurvivesARestartOfTheProcess) {
  const std::vector<BYTE> pin = B({'9', '8', '7', '6', '5', '4'});
  // The fork comes after env_ is set up, so both processes use the same registry root.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child reports through its exit code and leaves by _exit, which runs no destructors: its
  // copy of env_ is not torn down under the parent, and it does not carry on with the remaining
  // tests.
  if (writer == 0) {
    vornik::CReader fresh;
    fresh.SetLastATR(kAtrA.data(), static_cast<int>(kAtrA.size()));
    const bool ok = fresh.WriteToRegEx(kKey, REG_BINARY, pin.data(), static_cast<DWORD>(pin.size()),
                                       L"2222222222222222", true);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting first guarantees that the write is finished before the parent reads.
  ASSERT_EQ(writer, ::waitpid(writer, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SetAtr(kAtrA);
  std::vector<BYTE> out;
  ASSERT_TRUE(Read(L"2222222222222222", 10, out, true));
  EXPECT_EQ(pin, out);
}

TEST_F(ConfigStoreTest, AutoPinInTheClearIsReplacedByItsProtectedForm) {
  BYTE data[10];
  DWORD length = 99;
  // Stored only so that the key exists. With the key missing GetAutoPIN returns false; with just
  // the value missing it returns true and sets the length, 99 before the call, to 0.
  env_.SetValue(kKey, L"Debug", REG_BINARY, B({1}));
  ASSERT_TRUE(reader_.GetAutoPIN(data, &length));
  EXPECT_EQ(0u, length) << "no AutoPIN";

  const std::vector<BYTE> pin = B({0x12, 0x34, 0x56, 0x78});
  env_.SetValue(kKey, L"AutoPIN", REG_BINARY, pin);
  // This read does two things: it returns the four clear bytes and replaces the stored value with
  // a protected blob.
  ASSERT_TRUE(reader_.GetAutoPIN(data, &length));
  EXPECT_EQ(pin, std::vector<BYTE>(data, data + length));
  std::vector<BYTE> stored;
  ASSERT_TRUE(env_.GetValue(kKey, L"AutoPIN", stored));
  EXPECT_GT(stored.size(), 10u) << "stored protected from the first read on";
  os::SecretBytes plain;
  // Unprotecting alone gives the PIN back. Unlike the per-card values, AutoPIN is not scrambled,
  // so this test never sets an ATR.
  ASSERT_TRUE(os::Protection().Unprotect(stored, plain).ok());
  EXPECT_EQ(pin, std::vector<BYTE>(plain.begin(), plain.end()));

  // Cleared so that the length can only come from this second read, which now has to go through
  // the protected form.
  length = 0;
  ASSERT_TRUE(reader_.GetAutoPIN(data, &length));
  EXPECT_EQ(pin, std::vector<BYTE>(data, data + length));

  // Neither a PIN nor a protected PIN: ignored with a log line.
  env_.SetValue(kKey, L"AutoPIN", REG_BINARY, std::vector<BYTE>(40, 0x55));
  env_.ClearLog();
  ASSERT_TRUE(reader_.GetAutoPIN(data, &length));
  EXPECT_EQ(0u, length);
  EXPECT_THAT(env_.LogLines(), ElementsAre("GetAutoPIN: AutoPIN is neither a PIN nor a protected PIN; ignored"));
}

TEST(ConfigStoreLocked, HiveLockedByAnotherWriterFailsTheWrite) {
  // The lock timeout, kept short because this test gives the registry no fake clock.
  PlatformEnv env(std::chrono::milliseconds(150));
  vornik::CReader reader;
  env.SetValue(kKey, L"User", REG_BINARY, B({'a'}));
  sqlite3* holder = nullptr;
  // The machine hive is an SQLite file, so a second connection to it plays the other process.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(os::MachineHivePath(env.Root().string()).c_str(), &holder));
  // BEGIN IMMEDIATE takes the write lock at once, without any change having to be made.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  env.ClearLog();
  const BYTE user[] = {'b', 'o', 'b'};
  EXPECT_FALSE(reader.WriteToRegEx(kKey, REG_BINARY, user, 3, L"User", false));
  // ERROR_BUSY is 170, the 0xaa of the log line below.
  EXPECT_EQ(ERROR_BUSY, reader.lLastError);
  EXPECT_THAT(env.LogLines(),
              ElementsAre("RegSetValueEx error: 000000aa: The requested resource is in use.",
                          "Registry busy: HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon is locked by "
                          "another process; User not written"));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(holder);
  // The same reader succeeds once the lock is gone: a busy failure leaves nothing behind that
  // blocks later writes.
  EXPECT_TRUE(reader.WriteToRegEx(kKey, REG_BINARY, user, 3, L"User", false));
}

// A logon's configuration calls while another process holds the hive locked: they wait one
// lock timeout in all, fail as the hive's absence would, and the log says why (the switch
// stays on, though "Debug" cannot be read).
TEST(ConfigStoreLocked, ALogonWaitsOneLockTimeoutAndTheLogNamesTheBusyRegistry) {
  // Lock waits are counted on this clock, which lets the test measure a 5-second timeout. The
  // registry keeps a pointer to it, so it is declared before env and outlives it.
  os_test::FakeRegistryClock clock;
  os::HiveRegistryOptions options{"", std::chrono::milliseconds(5000)};
  options.clock = &clock;
  PlatformEnv env(options);
  // Zero means log off. If the switch is still on after the locked attempt, this value cannot have
  // been read.
  env.SetValue(kKey, L"Debug", REG_BINARY, B({0}));
  env.SetValue(kKey, L"SICRYPT", REG_BINARY, B({0x50, 0x00, 0x50, 0x01}));
  vornik::CReader reader;
  reader.SetLastATR(kAtrA.data(), static_cast<int>(kAtrA.size()));
  // The switch is read once per process, and an earlier test may already have done so.
  vornik::detail::ForgetLogSwitch();

  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(os::MachineHivePath(env.Root().string()).c_str(), &holder));
  // EXCLUSIVE rather than IMMEDIATE, so that readers are kept out as well and the reads below come
  // back busy too.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  env.ClearLog();

  EXPECT_FALSE(vornik::LoadLogSwitch(reader));
  EXPECT_TRUE(vornik::LogSwitch()) << "a busy registry leaves the log on";
  std::vector<BYTE> out(1);
  DWORD type = 0;
  DWORD length = 1;
  EXPECT_FALSE(reader.ReadFromRegEx(kKey, &type, out.data(), &length, L"OfferReset", false));
  BYTE path[10];
  EXPECT_FALSE(reader.GetTypePath(1, path, &length));
  EXPECT_EQ(ERROR_BUSY, reader.lLastError) << "not a missing value";
  EXPECT_FALSE(reader.GetAutoPIN(path, &length)) << "the key cannot be opened";
  // The length is 0 even though the call failed, so a caller that looks only at the length sees no
  // PIN.
  EXPECT_EQ(0u, length);
  const BYTE user[] = {'b', 'o', 'b'};
  const BYTE pin[] = {'1', '2', '3', '4'};
  EXPECT_FALSE(reader.WriteToRegEx(kKey, REG_BINARY, user, 3, L"User", false));
  EXPECT_FALSE(reader.WriteToRegEx(kKey, REG_BINARY, pin, 4, L"0102030405060708", true));
  EXPECT_FALSE(reader.WriteToRegEx(vornik::kRemovalPolicyKey, REG_BINARY, user, 3, L"1", false));
  // Seven calls waiting 5000 ms each would add up to 35000 ms. Staying below 5100 means that the
  // timeout is spent once and the other calls fail without waiting it out again.
  EXPECT_LT(clock.TakeWaited(), std::chrono::milliseconds(5100)) << "one lock timeout for the logon";

  const std::vector<std::string> lines = env.LogLines();
  const auto busyLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Registry busy: HKEY_LOCAL_MACHINE\\", 0) == 0;
  });
  // One line for each call: the log switch, "OfferReset", the type path, the automatic PIN and the
  // three writes.
  EXPECT_EQ(7, busyLines);
  EXPECT_THAT(lines, ::testing::Contains(
                         "Registry busy: HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon is locked by "
                         "another process; SICRYPT not read"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "Registry busy: HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon is locked by "
                         "another process; Debug not read, the log stays as it was"));

  // The lock gone: the switch is read now, and then kept for the process.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(holder);
  // The return value tells whether the switch could be read, not its state: true here, with the
  // log off because "Debug" holds 0.
  EXPECT_TRUE(vornik::LoadLogSwitch(reader));
  EXPECT_FALSE(vornik::LogSwitch());
  // The stored value is now 1 and the switch is forced on, yet loading turns it off again: the 0
  // remembered from the first successful read wins over both.
  env.SetValue(kKey, L"Debug", REG_BINARY, B({1}));
  vornik::SetLogSwitch(true);
  EXPECT_TRUE(vornik::LoadLogSwitch(reader));
  EXPECT_FALSE(vornik::LogSwitch()) << "read once per process";
  // The remembered value outlives this test, so it is dropped before other tests run.
  vornik::detail::ForgetLogSwitch();
}

// Another process in a write transaction (from its BEGIN IMMEDIATE on) keeps writers out
// and lets readers in: a logon's reads go on, and the reads between its writes do not make
// each write (User, Domain, the PIN value, the removal-policy value) wait the timeout again.
TEST(ConfigStoreLocked, AnotherWritersTransactionMakesALogonWaitOneLockTimeout) {
  os_test::FakeRegistryClock clock;
  os::HiveRegistryOptions options{"", std::chrono::milliseconds(5000)};
  options.clock = &clock;
  PlatformEnv env(options);
  env.SetValue(kKey, L"SICRYPT", REG_BINARY, B({0x50, 0x00, 0x50, 0x01}));
  vornik::CReader reader;
  reader.SetLastATR(kAtrA.data(), static_cast<int>(kAtrA.size()));

  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(os::MachineHivePath(env.Root().string()).c_str(), &holder));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  const BYTE user[] = {'b', 'o', 'b'};
  const BYTE pin[] = {'1', '2', '3', '4'};
  // The writes of one logon, spread over two keys and with one scrambled value: the single wait
  // has to hold across all of them.
  const struct {
    const wchar_t* key;
    const wchar_t* name;
    const BYTE* data;
    DWORD length;
    bool scrambled;
  } writes[] = {
      {kKey, L"User", user, 3, false},
      {kKey, L"Domain", user, 3, false},
      {kKey, L"0102030405060708", pin, 4, true},
      {vornik::kRemovalPolicyKey, L"1", user, 3, false},
  };
  for (const auto& w : writes) {
    BYTE path[10];
    DWORD length = sizeof path;
    // A read that gets in must not count as a sign that writers can get in too. If it did, each of
    // the four writes would wait again, 20000 ms in all.
    EXPECT_TRUE(reader.GetTypePath(1, path, &length)) << "readers get in";
    EXPECT_FALSE(reader.WriteToRegEx(w.key, REG_BINARY, w.data, w.length, w.name, w.scrambled));
    EXPECT_EQ(ERROR_BUSY, reader.lLastError);
  }
  const auto waited = clock.TakeWaited();
  // The lower bound shows that the first write really waits the timeout instead of giving up at
  // once.
  EXPECT_GE(waited, std::chrono::milliseconds(5000));
  EXPECT_LT(waited, std::chrono::milliseconds(5100)) << "one lock timeout for the logon";
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(holder);
  EXPECT_TRUE(reader.WriteToRegEx(kKey, REG_BINARY, user, 3, L"User", false));
  // TakeWaited also resets the total, so 0 covers just the write above: with the lock gone it does
  // not wait.
  EXPECT_EQ(std::chrono::microseconds(0), clock.TakeWaited());
}

// The PIN value is written again only when the PIN changed; a value that does not unprotect
// (scrambled only) is replaced by the protected form.
TEST_F(ConfigStoreTest, PinValueIsRewrittenOnlyWhenThePinChanged) {
  const wchar_t* cid = L"0102030405060708";
  SetAtr(kAtrA);
  ASSERT_TRUE(Write(cid, B({'1', '2', '3', '4'}), true));
  std::vector<BYTE> first, now;
  ASSERT_TRUE(env_.GetValue(kKey, cid, first));
  ASSERT_TRUE(Write(cid, B({'1', '2', '3', '4'}), true));
  ASSERT_TRUE(env_.GetValue(kKey, cid, now));
  EXPECT_EQ(first, now) << "the same PIN: the stored blob stays";
  ASSERT_TRUE(Write(cid, B({'1', '2', '3', '5'}), true));
  ASSERT_TRUE(env_.GetValue(kKey, cid, now));
  EXPECT_NE(first, now);
  std::vector<BYTE> out;
  ASSERT_TRUE(Read(cid, 10, out, true));
  EXPECT_EQ(B({'1', '2', '3', '5'}), out);
  // "123" is not a prefix of the stored "1235" by accident of length alone: the new PIN matches
  // its first three bytes, so comparing only the new length would miss the change.
  ASSERT_TRUE(Write(cid, B({'1', '2', '3'}), true)) << "a shorter PIN is a change";
  ASSERT_TRUE(Read(cid, 10, out, true));
  EXPECT_EQ(B({'1', '2', '3'}), out);

  // Stored scrambled only: written again, protected.
  std::vector<BYTE> scrambledOnly = B({'1', '2', '3'});
  BYTE state[256];
  ASSERT_TRUE(CipherKeySetup(state, kAtrA.data(), static_cast<int>(kAtrA.size())));
  CipherCrypt(state, scrambledOnly.data(), static_cast<int>(scrambledOnly.size()));
  env_.SetValue(kKey, cid, REG_BINARY, scrambledOnly);
  // The PIN is the same as the stored one, but the value is not protected, and that alone is
  // enough to have it written again.
  ASSERT_TRUE(Write(cid, B({'1', '2', '3'}), true));
  ASSERT_TRUE(env_.GetValue(kKey, cid, now));
  EXPECT_GT(now.size(), scrambledOnly.size());
}

}  // namespace
