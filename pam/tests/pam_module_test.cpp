// pam_vornik.so in PAM stacks of the tests' own (pam_wrapper's PAM_WRAPPER_SERVICE_DIR):
// pam_vornik, then pam_matrix checking the password the card handed on against a passdb
// file, so that no account of the machine is touched. The program runs with
// libpam_wrapper.so preloaded (see CMakeLists.txt).
//
// The card is each family's emulator: in-process through this program's PC/SC tap (the
// module's pcsc-lite calls land in the exported SCard* functions of apps/logonui's tap,
// served by sim::ResourceManager), or in a private pcscd through vornik-vicc. The module's
// syslog lines are caught here too (this program defines syslog), and every test ends by
// looking for the PINs and passwords it used in the diagnostic log, the debugger output
// with the APDU trace, and syslog.
#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <crypt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/logonui/adapters.h"
#include "apps/logonui/session.h"
#include "os/codepage.h"
#include "os/pcsc_tap/pcsc_tap.h"
#include "os/registry.h"
#include "pam/options.h"
#include "platform/reader.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"
#include "tests/integration/pcscd_harness.h"

// --- syslog, as the module's pam_syslog writes it ---------------------------------------

namespace {
std::mutex g_syslogLock;
std::string g_syslog;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void Record(const char* format, va_list ap) {
  char line[2048];
  std::vsnprintf(line, sizeof line, format, ap);
  std::lock_guard<std::mutex> lock(g_syslogLock);
  g_syslog += line;
  g_syslog += '\n';
}
#pragma GCC diagnostic pop

std::string Syslog() {
  std::lock_guard<std::mutex> lock(g_syslogLock);
  return g_syslog;
}
}  // namespace

// pam_syslog and pam_vsyslog of this program come before libpam's (and pam_wrapper's,
// which would print them to standard error): the module's syslog lines are kept here.
extern "C" {
void pam_vsyslog(const pam_handle_t*, int, const char* format, va_list ap) { Record(format, ap); }
void pam_syslog(const pam_handle_t*, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Record(format, ap);
  va_end(ap);
}
}

namespace {

constexpr char kPassword[] = "Demo-Passw0rd";
constexpr char kStalePassword[] = "Stale-Passw0rd";
constexpr char kInsertCard[] = "Please insert your smart card.";

std::string FamilyName(const ::testing::TestParamInfo<std::string>& p) { return p.param; }

bool HasRetryCounter(const std::string& family) { return family == "sicrypt" || family == "qvba"; }

// A PIN of the family's length that is not the card's.
std::string WrongPin(const std::string& family) {
  return logonui::DefaultPin(family).size() == 6 ? "654321" : "87654321";
}

std::string Hex(const std::string& text, const char* separator) {
  std::string out;
  char pair[4];
  for (unsigned char c : text) {
    std::snprintf(pair, sizeof pair, "%02X", c);
    out += pair;
    out += separator;
  }
  return out;
}

// The system root of this process: the hive with the emulators' path values and "Debug"
// switched on (the card layer's diagnostic log and its APDU trace are then written), the
// debugger output in a file, and the passdb of pam_matrix.
class TestRoot {
 public:
  static TestRoot& Get() {
    static TestRoot root;
    return root;
  }
  const std::string& Dir() const { return dir_; }
  std::string Logs() const {
    return itest::ReadText(dir_ + "/outfile.txt") + itest::ReadText(dir_ + "/debug-output.txt") +
           Syslog();
  }

 private:
  TestRoot() {
    const char* tmp = std::getenv("VORNIK_TEST_TMP");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    ::mkdir(base.c_str(), 0755);
    std::string templ = base + "/pam-vornik-XXXXXX";
    dir_ = ::mkdtemp(templ.data()) != nullptr ? templ : "";
    ::setenv("VORNIK_SYSTEM_ROOT", dir_.c_str(), 1);
    ::setenv("VORNIK_DEBUG_OUTPUT", (dir_ + "/debug-output.txt").c_str(), 1);
    HKEY key = nullptr;
    if (os::Registry().RegCreateKeyExW(HKEY_LOCAL_MACHINE, vornik::kConfigKey, 0, nullptr, 0,
                                       KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return;
    }
    auto set = [&](const wchar_t* name, const std::vector<uint8_t>& bytes) {
      os::Registry().RegSetValueExW(key, name, 0, REG_BINARY, bytes.data(),
                                    static_cast<DWORD>(bytes.size()));
    };
    for (const auto& [name, bytes] : logonui::EmulatorTypePaths()) set(name, bytes);
    set(L"Debug", {1});
    os::Registry().RegCloseKey(key);
  }
  std::string dir_;
};

// pam_matrix's accounts (user:password:service): the card's user under the names a user
// may type, and another user with the same password, for each service of the tests.
// The test programs of this folder run at the same time and share the file: it is
// written beside and renamed over, so that pam_matrix never reads it half written.
void WritePassdb() {
  const std::string path = PAM_TEST_PASSDB;
  const std::string next = path + "." + std::to_string(::getpid());
  {
    std::ofstream passdb(next);
    for (const char* service : {"plain", "domain", "timeout", "wait", "hex", "reader", "first",
                                "usefirst", "remote", "waitreader", "pamtester"}) {
      for (const char* user : {"demo", "VORNIK\\demo", "demo@vornik", "alice"}) {
        passdb << user << ":" << kPassword << ":vornik-" << service << "\n";
      }
    }
  }
  std::rename(next.c_str(), path.c_str());
}

// The conversation: answers the prompts in turn and keeps the messages.
struct Conversation {
  pam_handle_t* pamh = nullptr;
  std::deque<std::string> answers;
  std::vector<std::string> infos;
  std::vector<std::string> errors;
  int prompts = 0;  // the module's questions (pam_matrix's is answered apart)
  std::function<void(const std::string&)> onInfo;
  // When set, answers the module's question in place of answers: a conversation that
  // misbehaves. Returns what the conversation function returns.
  std::function<int(pam_response**)> answerBadly;
  bool absent = false;  // no conversation function at all
  // Every question, pam_matrix's too, answered from answers, and its text kept in asked
  // (the sample stacks, whose modules ask "PIN: " and "Password: ").
  bool answerAll = false;
  std::vector<std::string> asked;
  std::string rhost;  // PAM_RHOST, when not empty: a remote logon
};

// pam_matrix's question, answered with the token pam_vornik set (see CMakeLists.txt).
constexpr char kMatrixPrompt[] = "Password: ";

int Converse(int n, const pam_message** messages, pam_response** responses, void* data) {
  auto* c = static_cast<Conversation*>(data);
  auto* r = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (r == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const pam_message* m = messages[i];
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        if (c->answerAll) c->asked.emplace_back(m->msg);
        if (!c->answerAll && std::strcmp(m->msg, kMatrixPrompt) == 0) {
          const char* token = pam_getenv(c->pamh, "PAM_AUTHTOK");
          r[i].resp = token != nullptr ? ::strdup(token) : nullptr;
          break;
        }
        ++c->prompts;
        if (c->answerBadly) {
          for (int j = 0; j < i; ++j) std::free(r[j].resp);
          std::free(r);
          return c->answerBadly(responses);
        }
        if (c->answers.empty()) {
          for (int j = 0; j < i; ++j) std::free(r[j].resp);
          std::free(r);
          return PAM_CONV_ERR;
        }
        r[i].resp = ::strdup(c->answers.front().c_str());
        c->answers.pop_front();
        break;
      case PAM_TEXT_INFO:
        c->infos.emplace_back(m->msg);
        if (c->onInfo) c->onInfo(m->msg);
        break;
      case PAM_ERROR_MSG: c->errors.emplace_back(m->msg); break;
      default: break;
    }
  }
  *responses = r;
  return PAM_SUCCESS;
}

struct Outcome {
  int rc = -1;
  std::string user;  // PAM_USER afterwards
  Conversation conversation;
  std::string Errors() const {
    std::string all;
    for (const auto& e : conversation.errors) all += e + "\n";
    return all;
  }
};

// pam_authenticate of service "vornik-NAME" with the given user (null: none), conversation
// and flags.
Outcome AuthenticateWith(const std::string& service, const char* user, Conversation conversation, int flags = 0) {
  Outcome o;
  o.conversation = std::move(conversation);
  const pam_conv conv{o.conversation.absent ? nullptr : Converse, &o.conversation};
  pam_handle_t* h = nullptr;
  if (pam_start(("vornik-" + service).c_str(), user, &conv, &h) != PAM_SUCCESS) return o;
  o.conversation.pamh = h;
  if (!o.conversation.rhost.empty()) pam_set_item(h, PAM_RHOST, o.conversation.rhost.c_str());
  // pam_unix and pam_faildelay ask for a delay after a failure: none in the tests.
  void (*noDelay)(int, unsigned, void*) = [](int, unsigned, void*) {};
  pam_set_item(h, PAM_FAIL_DELAY, reinterpret_cast<const void*>(noDelay));
  o.rc = pam_authenticate(h, flags);
  const void* item = nullptr;
  if (pam_get_item(h, PAM_USER, &item) == PAM_SUCCESS && item != nullptr) {
    o.user = static_cast<const char*>(item);
  }
  pam_end(h, o.rc);
  return o;
}

// The same with a conversation that gives the answers in turn.
Outcome Authenticate(const std::string& service, const char* user, std::deque<std::string> answers,
                     std::function<void(const std::string&)> onInfo = {}) {
  Conversation c;
  c.answers = std::move(answers);
  c.onInfo = std::move(onInfo);
  return AuthenticateWith(service, user, std::move(c));
}

// No PIN and no password, in plain text or as the trace's hex, in any log of the test.
void ExpectNoSecrets(const std::vector<std::string>& secrets, const std::string& moreLogs = "") {
  const std::string logs = TestRoot::Get().Logs() + moreLogs;
  for (const auto& s : secrets) {
    EXPECT_EQ(logs.find(s), std::string::npos) << "\"" << s << "\" is logged";
    EXPECT_EQ(logs.find(Hex(s, "  ")), std::string::npos) << "\"" << s << "\" is logged in hex";
  }
}

std::vector<std::string> Secrets(const std::string& family) {
  const std::string pin = logonui::DefaultPin(family);
  return {pin, WrongPin(family), Hex(pin, ""), kPassword, kStalePassword};
}

// --- through the simulator ---------------------------------------------------------------

class SimMachine {
 public:
  SimMachine() {
    TestRoot::Get();
    backend_ = os::tap::MakeBackend(rm_);
    os::tap::SetBackend(backend_.get());
  }
  ~SimMachine() { os::tap::SetBackend(nullptr); }
  sim::ResourceManager& rm() { return rm_; }
  // This machine's resource manager serves the module's PC/SC calls again.
  void Attach() { os::tap::SetBackend(backend_.get()); }

  static std::shared_ptr<sim::Card> Card(const std::string& family, const std::string& domain,
                                         const char* password = kPassword) {
    std::string error;
    std::shared_ptr<sim::Card> card(logonui::MakeEmulatedCard(family, true, domain, "demo",
                                                              logonui::SecretString(password),
                                                              &error)
                                        .release());
    EXPECT_TRUE(card) << error;
    return card;
  }

 private:
  sim::ResourceManager rm_;
  std::unique_ptr<os::tap::Backend> backend_;
};

constexpr wchar_t kReaderA[] = L"Sim Reader A";
constexpr wchar_t kReaderB[] = L"Sim Reader B";

class PamSimCard : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (std::getenv("PAM_WRAPPER") == nullptr) GTEST_SKIP() << "not run under pam_wrapper";
    WritePassdb();
    ASSERT_TRUE(sim_.rm().AddReader(kReaderA));
  }
  void TearDown() override { ExpectNoSecrets(Secrets(GetParam())); }
  void Insert(const std::string& domain, const char* password = kPassword) {
    sim_.rm().RemoveCard(kReaderA);
    ASSERT_TRUE(sim_.rm().InsertCard(kReaderA, SimMachine::Card(GetParam(), domain, password)));
  }
  std::string Pin() const { return logonui::DefaultPin(GetParam()); }
  SimMachine sim_;
};

TEST_P(PamSimCard, HandsTheCardsAccountToTheNextModule) {
  Insert("VORNIK");
  struct Case {
    const char* given;
    int rc;
    const char* error;
    const char* user;  // PAM_USER afterwards: the account the next module knows
  } cases[] = {
      {nullptr, PAM_SUCCESS, "", "demo"},
      {"demo", PAM_SUCCESS, "", "demo"},
      {"VORNIK\\demo", PAM_SUCCESS, "", "demo"},
      {"demo@vornik", PAM_SUCCESS, "", "demo"},
      // Known to the next module with the same password, but not the card's user.
      {"alice", PAM_AUTH_ERR, "This card belongs to another user.\n", "alice"},
  };
  for (const auto& c : cases) {
    const Outcome o = Authenticate("plain", c.given, {Pin()});
    const std::string given = c.given != nullptr ? c.given : "(none)";
    EXPECT_EQ(o.rc, c.rc) << given << ": " << o.Errors();
    EXPECT_EQ(o.user, c.user) << given;
    EXPECT_EQ(o.conversation.prompts, 1) << given;
    EXPECT_EQ(o.Errors(), c.error) << given;
  }
  EXPECT_NE(TestRoot::Get().Logs().find("PIN accepted"), std::string::npos) << "debug lines";
}

TEST_P(PamSimCard, WrongPinDownToBlocked) {
  Insert("VORNIK");
  const std::string wrong = WrongPin(GetParam());
  if (!HasRetryCounter(GetParam())) {
    // No retry counter on the card: every wrong PIN is refused alike, the right one opens.
    for (int i = 0; i < 4; ++i) {
      const Outcome o = Authenticate("plain", "demo", {wrong});
      EXPECT_EQ(o.rc, PAM_AUTH_ERR);
      EXPECT_EQ(o.Errors(), "Could not verify the PIN!\n");
    }
    EXPECT_EQ(Authenticate("plain", "demo", {Pin()}).rc, PAM_SUCCESS);
    return;
  }
  // SICRYPT says it in one text, QVBA in two.
  const bool sicrypt = GetParam() == "sicrypt";
  struct Step {
    std::string pin;
    int rc;
    std::string error;
  } steps[] = {
      {wrong, PAM_AUTH_ERR,
       sicrypt ? "Could not verify the PIN! Retries left: 2.\n" : "Wrong PIN! Retries left: 2.\n"},
      // The right PIN restores the tries.
      {Pin(), PAM_SUCCESS, ""},
      {wrong, PAM_AUTH_ERR,
       sicrypt ? "Could not verify the PIN! Retries left: 2.\n" : "Wrong PIN! Retries left: 2.\n"},
      {wrong, PAM_AUTH_ERR,
       sicrypt ? "Could not verify the PIN! Retries left: 1.\n" : "Wrong PIN! Retries left: 1.\n"},
      {wrong, PAM_MAXTRIES,
       sicrypt ? "Your PIN is blocked! Please contact your administrator!\n"
               : "Wrong PIN! Your PIN is blocked! Please contact your administrator!\n"},
      // Blocked: the right PIN is not even sent.
      {Pin(), PAM_MAXTRIES, "Card blocked! Your PIN is blocked! Please contact your administrator!\n"},
  };
  int n = 0;
  for (const auto& s : steps) {
    const Outcome o = Authenticate("plain", "demo", {s.pin});
    EXPECT_EQ(o.rc, s.rc) << "step " << n;
    EXPECT_EQ(o.Errors(), s.error) << "step " << n;
    ++n;
  }
}

TEST_P(PamSimCard, PinsThatNeverReachTheCard) {
  Insert("VORNIK");
  struct Case {
    std::string pin;
    const char* error;
  } cases[] = {
      {"", "No PIN entered.\n"},
      {"123456789", "The PIN value is too long. Maximum: 8 byte!\n"},
      // Nine characters in the OEM code page (a PIN is bytes there, not UTF-8).
      {"12345678\xC3\xA4", "The PIN value is too long. Maximum: 8 byte!\n"},
      // Not UTF-8 (a Latin-1 terminal sends a-umlaut as one byte E4): no PIN is made of it.
      {"1234\xE4", "The PIN contains an invalid character.\n"},
      {"\xFF\xFE", "The PIN contains an invalid character.\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = Authenticate("plain", nullptr, {c.pin});
    EXPECT_EQ(o.rc, PAM_AUTH_ERR) << c.pin;
    EXPECT_EQ(o.Errors(), c.error) << c.pin;
  }
  // No try was used.
  if (HasRetryCounter(GetParam())) {
    EXPECT_NE(Authenticate("plain", nullptr, {WrongPin(GetParam())}).Errors().find("Retries left: 2."),
              std::string::npos);
  }
}

// A response array of one, with a copy of text (null: none).
pam_response* Responses(const char* text) {
  auto* r = static_cast<pam_response*>(std::calloc(1, sizeof(pam_response)));
  if (r != nullptr && text != nullptr) r->resp = ::strdup(text);
  return r;
}

TEST_P(PamSimCard, ConversationsThatGiveNoPin) {
  Insert("VORNIK");
  // Each way a conversation can fail the question: the module fails too, and frees what it
  // was handed (the leak check of the sanitizer build sees it).
  const std::string pin = Pin();
  struct Case {
    const char* what;
    std::function<int(pam_response**)> answer;
    bool absent;
    int rc;
  } cases[] = {
      {"fails", [](pam_response**) { return PAM_CONV_ERR; }, false, PAM_CONV_ERR},
      {"answers no array", [](pam_response** r) { *r = nullptr; return PAM_SUCCESS; }, false,
       PAM_CONV_ERR},
      {"answers no text", [](pam_response** r) { *r = Responses(nullptr); return PAM_SUCCESS; },
       false, PAM_CONV_ERR},
      {"fails with the right PIN",
       [&](pam_response** r) { *r = Responses(pin.c_str()); return PAM_CONV_ERR; }, false,
       PAM_CONV_ERR},
      {"is not there", nullptr, true, PAM_SYSTEM_ERR},
  };
  for (const auto& c : cases) {
    Conversation conversation;
    conversation.answerBadly = c.answer;
    conversation.absent = c.absent;
    const Outcome o = AuthenticateWith("plain", nullptr, std::move(conversation));
    EXPECT_EQ(o.rc, c.rc) << c.what;
    EXPECT_EQ(o.user, "") << c.what;
  }
  // PAM_SILENT: the question, but not one message.
  Conversation silent;
  silent.answers = {WrongPin(GetParam())};
  const Outcome o = AuthenticateWith("plain", nullptr, std::move(silent), PAM_SILENT);
  EXPECT_EQ(o.rc, PAM_AUTH_ERR);
  EXPECT_EQ(o.conversation.prompts, 1);
  EXPECT_EQ(o.conversation.errors.size() + o.conversation.infos.size(), 0u);
}

TEST_P(PamSimCard, CardOfAnotherDomain) {
  Insert("OTHER");
  Outcome o = Authenticate("domain", nullptr, {Pin()});
  EXPECT_EQ(o.rc, PAM_USER_UNKNOWN);
  EXPECT_EQ(o.Errors(), "This card is not for this domain.\n");
  // The domain is compared without regard to case.
  Insert("vornik");
  o = Authenticate("domain", nullptr, {Pin()});
  EXPECT_EQ(o.rc, PAM_SUCCESS) << o.Errors();
}

// A forged card's names, and a typed one, reach syslog with their control characters and
// quotes escaped: no line or quoted field of their own.
TEST_P(PamSimCard, NamesFromTheCardCannotForgeSyslogLines) {
  // (Short: the MIFARE and DESFire records have little room.)
  Insert("E\nsudo:\"");
  EXPECT_EQ(Authenticate("domain", nullptr, {Pin()}).rc, PAM_USER_UNKNOWN);
  EXPECT_NE(Syslog().find("card of domain \"E\\x0Asudo:\\x22\" refused"), std::string::npos)
      << Syslog();
  Insert("VORNIK");
  EXPECT_EQ(Authenticate("plain", "alice\rroot", {Pin()}).rc, PAM_AUTH_ERR);
  EXPECT_NE(Syslog().find("refused for user \"alice\\x0Droot\""), std::string::npos) << Syslog();
  EXPECT_EQ(Syslog().find("\nsudo:"), std::string::npos);
  EXPECT_EQ(Syslog().find('\r'), std::string::npos);
}

TEST_P(PamSimCard, PasswordTheNextModuleRefuses) {
  Insert("VORNIK", kStalePassword);
  const Outcome o = Authenticate("plain", nullptr, {Pin()});
  EXPECT_EQ(o.rc, PAM_AUTH_ERR);
  EXPECT_EQ(o.user, "demo");
  EXPECT_EQ(o.Errors(), "");
}

TEST_P(PamSimCard, TryFirstPass) {
  Insert("VORNIK");
  // An earlier module's token (pam_set_items takes it from the environment) is tried first;
  // when the card refuses it, or it cannot be a PIN, the module asks.
  struct Case {
    std::string first;
    int prompts;
  } cases[] = {{Pin(), 0}, {WrongPin(GetParam()), 1}, {"not a PIN at all", 1}};
  for (const auto& c : cases) {
    ::setenv("PAM_AUTHTOK", c.first.c_str(), 1);
    const Outcome o = Authenticate("first", "demo", {Pin()});
    ::unsetenv("PAM_AUTHTOK");
    EXPECT_EQ(o.rc, PAM_SUCCESS) << c.first << ": " << o.Errors();
    EXPECT_EQ(o.conversation.prompts, c.prompts) << c.first;
  }
}

TEST_P(PamSimCard, UseFirstPass) {
  Insert("VORNIK");
  // use_first_pass never asks. A token that cannot be a PIN (someone's password longer than
  // the PIN field) is refused before the card; a missing one says so.
  struct Case {
    const char* first;  // null: no token
    int rc;
  } cases[] = {{"Someones-Passw0rd", PAM_AUTH_ERR}, {nullptr, PAM_AUTHTOK_RECOVERY_ERR}};
  for (const auto& c : cases) {
    if (c.first != nullptr) ::setenv("PAM_AUTHTOK", c.first, 1);
    const Outcome o = Authenticate("usefirst", "demo", {});
    ::unsetenv("PAM_AUTHTOK");
    EXPECT_EQ(o.rc, c.rc) << (c.first ? c.first : "(none)");
    EXPECT_EQ(o.conversation.prompts, 0);
  }
  // Not one try was spent.
  if (HasRetryCounter(GetParam())) {
    EXPECT_NE(Authenticate("plain", nullptr, {WrongPin(GetParam())}).Errors().find("Retries left: 2."),
              std::string::npos);
  }
  ::setenv("PAM_AUTHTOK", Pin().c_str(), 1);
  const Outcome o = Authenticate("usefirst", "demo", {});
  ::unsetenv("PAM_AUTHTOK");
  EXPECT_EQ(o.rc, PAM_SUCCESS) << o.Errors();
}

// A remote logon (sshd sets PAM_RHOST and answers every prompt with the remote user's
// password): the card in the reader is not asked, so no remote answer spends its tries;
// allow_remote lets the module act.
TEST_P(PamSimCard, RemoteLogonsLeaveTheCardAlone) {
  Insert("VORNIK");
  for (int i = 0; i < 3; ++i) {
    Conversation remote;
    remote.rhost = "203.0.113.7";
    remote.answers = {WrongPin(GetParam())};
    const Outcome o = AuthenticateWith("plain", "demo", std::move(remote));
    EXPECT_NE(o.rc, PAM_SUCCESS);
    EXPECT_EQ(o.conversation.prompts, 0);
    EXPECT_EQ(o.Errors(), "");
  }
  EXPECT_NE(Syslog().find("remote logon from \"203.0.113.7\""), std::string::npos) << Syslog();
  if (HasRetryCounter(GetParam())) {
    EXPECT_NE(Authenticate("plain", nullptr, {WrongPin(GetParam())}).Errors().find("Retries left: 2."),
              std::string::npos);
  }
  Conversation allowed;
  allowed.rhost = "203.0.113.7";
  allowed.answers = {Pin()};
  const Outcome o = AuthenticateWith("remote", "demo", std::move(allowed));
  EXPECT_EQ(o.rc, PAM_SUCCESS) << o.Errors();
  EXPECT_EQ(o.conversation.prompts, 1);
}

TEST_P(PamSimCard, HexInput) {
  Insert("VORNIK");
  EXPECT_EQ(Authenticate("hex", nullptr, {Hex(Pin(), "")}).rc, PAM_SUCCESS);
  const Outcome o = Authenticate("hex", nullptr, {"12x4"});
  EXPECT_EQ(o.rc, PAM_AUTH_ERR);
  EXPECT_EQ(o.Errors(), "The PIN must be pairs of hex digits.\n");
}

// The APDUs on a connection of its own to reader; the status word of the last answer.
// The connection ends leaving the card as it is.
std::vector<uint8_t> Exchange(sim::ResourceManager& rm, const wchar_t* reader,
                              const std::vector<std::vector<uint8_t>>& apdus) {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  std::vector<uint8_t> sw;
  if (rm.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return sw;
  if (rm.SCardConnectW(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                       &card, &protocol) == SCARD_S_SUCCESS) {
    for (const auto& apdu : apdus) {
      BYTE answer[258] = {};
      DWORD length = sizeof answer;
      if (rm.SCardTransmit(card, os::PciFor(protocol), apdu.data(), static_cast<DWORD>(apdu.size()),
                           nullptr, answer, &length) != SCARD_S_SUCCESS || length < 2) {
        sw.clear();
        break;
      }
      sw.assign(answer + length - 2, answer + length);
    }
    rm.SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
  rm.SCardReleaseContext(ctx);
  return sw;
}

TEST_P(PamSimCard, NothingVerifiedSurvivesTheLogon) {
  if (!HasRetryCounter(GetParam())) GTEST_SKIP() << "no PIN state to ask the card for";
  Insert("VORNIK");
  // ISO 7816-4 VERIFY without data asks for the PIN's state: 90 00 verified, 63 CX not.
  const std::vector<uint8_t> selectApplet = {0x00, 0xA4, 0x04, 0x00, 0x05, 0xF0, 0x41, 0x48, 0x43, 0x04, 0x00};
  const std::vector<uint8_t> pinState = {0x00, 0x20, 0x00, 0x01, 0x00};
  std::vector<uint8_t> verify = {0x00, 0x20, 0x00, static_cast<uint8_t>(GetParam() == "qvba" ? 0x00 : 0x01), 0x08};
  const std::string pin = Pin();
  for (size_t i = 0; i < 8; ++i) verify.push_back(i < pin.size() ? static_cast<uint8_t>(pin[i]) : 0xFF);
  std::vector<std::vector<uint8_t>> prefix;
  if (GetParam() == "qvba") prefix.push_back(selectApplet);

  // Someone else leaves the card verified.
  auto apdus = prefix;
  apdus.push_back(verify);
  apdus.push_back(pinState);
  ASSERT_EQ(Exchange(sim_.rm(), kReaderA, apdus), (std::vector<uint8_t>{0x90, 0x00}));
  EXPECT_EQ(Authenticate("plain", nullptr, {Pin()}).rc, PAM_SUCCESS);
  // The module's session ended with a reset: the next program finds the PIN unverified.
  apdus = prefix;
  apdus.push_back(pinState);
  EXPECT_EQ(Exchange(sim_.rm(), kReaderA, apdus), (std::vector<uint8_t>{0x63, 0xC3}));
}

INSTANTIATE_TEST_SUITE_P(PamSim, PamSimCard,
                         ::testing::Values("sicrypt", "mifare", "desfire", "qvba"),
                         FamilyName);

class PamSimReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PAM_WRAPPER") == nullptr) GTEST_SKIP() << "not run under pam_wrapper";
    WritePassdb();
  }
  void TearDown() override { ExpectNoSecrets(Secrets("sicrypt")); }
  SimMachine sim_;
};

TEST_F(PamSimReaders, NoCardWithinTheTimeout) {
  // An empty reader: the stack may fall back to a password, after the wait when there is one.
  ASSERT_TRUE(sim_.rm().AddReader(kReaderA));
  Outcome o = Authenticate("plain", nullptr, {});
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_TRUE(o.conversation.infos.empty());
  EXPECT_EQ(o.conversation.prompts, 0);
  o = Authenticate("timeout", nullptr, {});
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_EQ(o.conversation.infos, std::vector<std::string>{kInsertCard});
  EXPECT_EQ(o.conversation.prompts, 0);
}

TEST_F(PamSimReaders, NoReaderIsNotWaitedFor) {
  // No reader at all: no card can come while the prompt waits, so timeout=60 returns at
  // once, with no "insert" message. (Were it waiting, the message plugs in a reader with a
  // card, which ends the wait.)
  auto plugIn = [&](const std::string& text) {
    if (text != kInsertCard) return;
    sim_.rm().AddReader(kReaderA);
    sim_.rm().InsertCard(kReaderA, SimMachine::Card("sicrypt", "VORNIK"));
  };
  Outcome o = Authenticate("wait", nullptr, {logonui::DefaultPin("sicrypt")}, plugIn);
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_TRUE(o.conversation.infos.empty());
  EXPECT_EQ(o.conversation.prompts, 0);
  // reader= naming a reader that is not there: the same.
  ASSERT_TRUE(sim_.rm().AddReader(kReaderA));
  o = Authenticate("reader", nullptr, {});
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_TRUE(o.conversation.infos.empty());
  sim_.rm().RemoveReader(kReaderA);
  // wait_reader: the reader plugged in during the wait is watched, and its card taken.
  o = Authenticate("waitreader", nullptr, {logonui::DefaultPin("sicrypt")}, plugIn);
  EXPECT_EQ(o.rc, PAM_SUCCESS) << o.Errors();
  EXPECT_EQ(o.conversation.infos, std::vector<std::string>{kInsertCard});
  EXPECT_EQ(o.user, "demo");
}

// A PC/SC service that is not running (pcscd stopped or not installed).
class NoService : public sim::ResourceManager {
 public:
  LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) override {
    ++requests;
    return SCARD_E_NO_SERVICE;
  }
  std::atomic<int> requests{0};
};

TEST(PamSimService, NoServiceIsTakenAsItIs) {
  if (std::getenv("PAM_WRAPPER") == nullptr) GTEST_SKIP() << "not run under pam_wrapper";
  TestRoot::Get();
  NoService rm;
  const auto backend = os::tap::MakeBackend(rm);
  os::tap::SetBackend(backend.get());
  // No wait for a service to start (a stack with the module for every service would keep
  // every sudo waiting): one look, then the fallback to a password.
  const Outcome o = Authenticate("plain", nullptr, {});
  os::tap::SetBackend(nullptr);
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_EQ(rm.requests, 1);
  EXPECT_NE(Syslog().find("the PC/SC service is not available"), std::string::npos);
}

TEST_F(PamSimReaders, CardsWithoutALogon) {
  ASSERT_TRUE(sim_.rm().AddReader(kReaderA));
  // A card the database does not know: not one command is sent to it, no PIN asked.
  auto unknown = std::make_shared<sim::ScriptedCard>(sim::Bytes{0x3B, 0x02, 0x14, 0x50},
                                                     std::vector<sim::ScriptStep>{});
  ASSERT_TRUE(sim_.rm().InsertCard(kReaderA, unknown));
  Outcome o = Authenticate("plain", nullptr, {});
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_EQ(o.Errors(), "The card in the reader is not a logon card.\n");
  EXPECT_EQ(o.conversation.prompts, 0);
  EXPECT_EQ(unknown->Error(), "");
  // A logon card without an account: the PIN opens it, then the stack may fall back.
  sim_.rm().RemoveCard(kReaderA);
  std::string error;
  std::shared_ptr<sim::Card> fresh(
      logonui::MakeEmulatedCard("sicrypt", false, "", "", {}, &error).release());
  ASSERT_TRUE(fresh) << error;
  ASSERT_TRUE(sim_.rm().InsertCard(kReaderA, fresh));
  o = Authenticate("plain", nullptr, {logonui::DefaultPin("sicrypt")});
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_EQ(o.Errors(), "This card holds no logon account.\n");
}

// The hive locked by another process for longer than the registry waits: the card layer
// says "Configuration path missing!" as for a value never set; syslog names the real cause.
TEST_F(PamSimReaders, WhyThePathValueIsMissingIsInSyslog) {
  ASSERT_TRUE(sim_.rm().AddReader(kReaderA));
  ASSERT_TRUE(sim_.rm().InsertCard(kReaderA, SimMachine::Card("sicrypt", "VORNIK")));
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(os::MachineHivePath(TestRoot::Get().Dir()).c_str(), &holder));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  const Outcome o = Authenticate("plain", nullptr, {logonui::DefaultPin("sicrypt")});
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_EQ(o.Errors(), "Configuration path missing! Please check your setup!\n");
  EXPECT_NE(Syslog().find("cannot check the PIN of the SICRYPT card in \"Sim Reader A\": the "
                          "\"SICRYPT\" value of HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon "
                          "was not read: the hive is busy, locked by another process (registry "
                          "status 0x000000AA)"),
            std::string::npos)
      << Syslog();
  // The lock gone, the card logs on.
  EXPECT_EQ(Authenticate("plain", nullptr, {logonui::DefaultPin("sicrypt")}).rc, PAM_SUCCESS);

  // A value longer than a path value: the same text, and the registry's own words for why.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, os::Registry().RegOpenKeyExW(HKEY_LOCAL_MACHINE, vornik::kConfigKey, 0,
                                                        KEY_ALL_ACCESS, &key));
  std::vector<uint8_t> path;
  for (const auto& [name, bytes] : logonui::EmulatorTypePaths()) {
    if (std::wstring(name) == L"SICRYPT") path = bytes;
  }
  const std::vector<uint8_t> tooLong(11, 0x50);
  os::Registry().RegSetValueExW(key, L"SICRYPT", 0, REG_BINARY, tooLong.data(), 11);
  EXPECT_EQ(Authenticate("plain", nullptr, {logonui::DefaultPin("sicrypt")}).rc, PAM_AUTHINFO_UNAVAIL);
  os::Registry().RegSetValueExW(key, L"SICRYPT", 0, REG_BINARY, path.data(), static_cast<DWORD>(path.size()));
  os::Registry().RegCloseKey(key);
  EXPECT_NE(Syslog().find("\"SICRYPT\" value of HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Logon was not "
                          "read: More data is available. (registry status 0x000000EA)"),
            std::string::npos)
      << Syslog();
  EXPECT_EQ(Authenticate("plain", nullptr, {logonui::DefaultPin("sicrypt")}).rc, PAM_SUCCESS);
}

TEST_F(PamSimReaders, CardInsertedWhileWaiting) {
  ASSERT_TRUE(sim_.rm().AddReader(kReaderA));
  const Outcome o = Authenticate("wait", nullptr, {logonui::DefaultPin("sicrypt")},
                                 [&](const std::string& text) {
                                   if (text == kInsertCard) {
                                     sim_.rm().InsertCard(kReaderA, SimMachine::Card("sicrypt", "VORNIK"));
                                   }
                                 });
  EXPECT_EQ(o.rc, PAM_SUCCESS) << o.Errors();
  EXPECT_EQ(o.user, "demo");
}

TEST_F(PamSimReaders, ReaderOption) {
  ASSERT_TRUE(sim_.rm().AddReader(kReaderA));
  ASSERT_TRUE(sim_.rm().AddReader(kReaderB));
  // Only a card in reader A: reader=Sim Reader B does not take it.
  ASSERT_TRUE(sim_.rm().InsertCard(kReaderA, SimMachine::Card("sicrypt", "VORNIK")));
  EXPECT_EQ(Authenticate("reader", nullptr, {}).rc, PAM_AUTHINFO_UNAVAIL);
  // Cards in both: the one in B, enrolled with the password the next module knows.
  sim_.rm().RemoveCard(kReaderA);
  ASSERT_TRUE(sim_.rm().InsertCard(kReaderA, SimMachine::Card("sicrypt", "VORNIK", kStalePassword)));
  ASSERT_TRUE(sim_.rm().InsertCard(kReaderB, SimMachine::Card("sicrypt", "VORNIK")));
  EXPECT_EQ(Authenticate("reader", nullptr, {logonui::DefaultPin("sicrypt")}).rc, PAM_SUCCESS);
  // Without the option the first reader with a card is taken.
  EXPECT_EQ(Authenticate("plain", nullptr, {logonui::DefaultPin("sicrypt")}).rc, PAM_AUTH_ERR);
}

TEST(PamOptions, AsPamModulesTakeThem) {
  const char* argv[] = {"debug",    "reader=ACME Reader 00 00", "timeout=30", "domain=VORNIK",
                        "try_first_pass", "hex", "timeout=abc", "timeout=-1", "timeout=99999",
                        "nullok", "wait_reader", "allow_remote", "forget_password"};
  std::vector<std::string> problems;
  const auto o = vornik::pam::ParseOptions(static_cast<int>(std::size(argv)), argv, &problems);
  EXPECT_TRUE(o.debug && o.tryFirstPass && o.hexPin && !o.useFirstPass);
  EXPECT_TRUE(o.waitReader && o.allowRemote && o.forgetPassword);
  EXPECT_EQ(o.reader, "ACME Reader 00 00");
  EXPECT_EQ(o.domain, "VORNIK");
  // The last good timeout, cut to an hour; the bad ones and the unknown name are named.
  EXPECT_EQ(o.timeoutSeconds, vornik::pam::kMaxTimeoutSeconds);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "timeout= needs a number of seconds, not \"abc\"",
                          "timeout= needs a number of seconds, not \"-1\"",
                          "unknown option \"nullok\""}));
}

TEST(PamOptions, TimeoutsOutOfRange) {
  // Each alone: a wait longer than an hour (however many digits) is cut to an hour; what is
  // not a count of seconds is named and leaves the default.
  struct Case {
    const char* argument;
    int seconds;
    bool named;
  } cases[] = {
      {"timeout=3601", vornik::pam::kMaxTimeoutSeconds, false},
      {"timeout=999999999999", vornik::pam::kMaxTimeoutSeconds, false},
      {"timeout=99999999999999999999999999", vornik::pam::kMaxTimeoutSeconds, false},
      {"timeout=-999999999999", 0, true},
      {"timeout=12s", 0, true},
  };
  for (const auto& c : cases) {
    const char* argv[] = {c.argument};
    std::vector<std::string> problems;
    const auto o = vornik::pam::ParseOptions(1, argv, &problems);
    EXPECT_EQ(o.timeoutSeconds, c.seconds) << c.argument;
    EXPECT_EQ(problems.size(), c.named ? 1u : 0u) << c.argument;
  }
}

// --- through pcscd -----------------------------------------------------------------------

class PamPcscd : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("PAM_WRAPPER") == nullptr || !itest::PrivatePcscd::Unavailable().empty()) return;
    TestRoot::Get();
    daemon_ = new itest::PrivatePcscd();
    if (!daemon_->Start(&startError_)) {
      delete daemon_;
      daemon_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (std::getenv("PAM_WRAPPER") == nullptr) GTEST_SKIP() << "not run under pam_wrapper";
    if (auto why = itest::PrivatePcscd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(daemon_, nullptr) << startError_;
    WritePassdb();
  }
  void TearDown() override {
    std::string error;
    std::string logs;
    if (vicc_ != nullptr) {
      itest::RemoveCard(*daemon_, *vicc_, 0, &error);
      logs = vicc_->Log();
    }
    delete vicc_;
    vicc_ = nullptr;
    if (daemon_ != nullptr) logs += daemon_->Log();
    ExpectNoSecrets(Secrets(GetParam()), logs);
  }
  void Insert(const std::string& domain, const char* password = kPassword) {
    vicc_ = new itest::Vicc();
    std::string error;
    ASSERT_TRUE(itest::InsertCard(*daemon_, *vicc_, 0,
                                  {"--card", GetParam(), "--user", "demo", "--domain", domain,
                                   "--password", password},
                                  &error))
        << error;
  }
  std::string Pin() const { return logonui::DefaultPin(GetParam()); }

  static itest::PrivatePcscd* daemon_;
  static std::string startError_;
  itest::Vicc* vicc_ = nullptr;
};

itest::PrivatePcscd* PamPcscd::daemon_ = nullptr;
std::string PamPcscd::startError_;

TEST_P(PamPcscd, RightPinAndPassword) {
  Insert("VORNIK");
  const Outcome o = Authenticate("domain", nullptr, {Pin()});
  EXPECT_EQ(o.rc, PAM_SUCCESS) << o.Errors();
  EXPECT_EQ(o.user, "demo");
}

TEST_P(PamPcscd, WrongPin) {
  Insert("VORNIK");
  const std::string wrong = WrongPin(GetParam());
  const int rounds = HasRetryCounter(GetParam()) ? 3 : 2;
  for (int i = 0; i < rounds; ++i) {
    const Outcome o = Authenticate("plain", "demo", {wrong});
    const bool last = HasRetryCounter(GetParam()) && i == rounds - 1;
    EXPECT_EQ(o.rc, last ? PAM_MAXTRIES : PAM_AUTH_ERR) << "round " << i;
    if (!last && HasRetryCounter(GetParam())) {
      EXPECT_NE(o.Errors().find("Retries left: " + std::to_string(2 - i) + "."), std::string::npos)
          << o.Errors();
    }
  }
  const Outcome o = Authenticate("plain", "demo", {Pin()});
  EXPECT_EQ(o.rc, HasRetryCounter(GetParam()) ? PAM_MAXTRIES : PAM_SUCCESS) << o.Errors();
}

TEST_P(PamPcscd, NoCardWithinTheTimeout) {
  const Outcome o = Authenticate("timeout", nullptr, {});
  EXPECT_EQ(o.rc, PAM_AUTHINFO_UNAVAIL);
  EXPECT_EQ(o.conversation.infos, std::vector<std::string>{kInsertCard});
}

TEST_P(PamPcscd, CardOfAnotherDomain) {
  Insert("OTHER");
  EXPECT_EQ(Authenticate("domain", nullptr, {Pin()}).rc, PAM_USER_UNKNOWN);
}

TEST_P(PamPcscd, PasswordTheNextModuleRefuses) {
  Insert("VORNIK", kStalePassword);
  EXPECT_EQ(Authenticate("plain", nullptr, {Pin()}).rc, PAM_AUTH_ERR);
}

INSTANTIATE_TEST_SUITE_P(Families, PamPcscd,
                         ::testing::Values("sicrypt", "mifare", "desfire", "qvba"),
                         FamilyName);

// --- pamtester, as an administrator tries a stack ----------------------------------------

struct ToolRun {
  int status = -1;
  std::string output;
};

// pamtester -v SERVICE USER authenticate, the PIN typed on its standard input.
ToolRun Pamtester(const std::string& service, const std::string& user, const std::string& input) {
  ToolRun run;
  const std::string out = TestRoot::Get().Dir() + "/pamtester.out";
  int in[2];
  if (::pipe(in) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // pamtester is not built with the sanitizers; its own leaks are not ours.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execl(PAMTESTER_PATH, PAMTESTER_PATH, "-v", ("vornik-" + service).c_str(), user.c_str(),
            "authenticate", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  if (::write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "write";
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = itest::ReadText(out);
  return run;
}

class PamTester : public PamPcscd {
 protected:
  void SetUp() override {
    if (std::string(PAMTESTER_PATH).empty()) GTEST_SKIP() << "pamtester not installed";
    PamPcscd::SetUp();
  }
};

TEST_P(PamTester, DrivesTheStack) {
  Insert("VORNIK");
  std::string outputs;
  ToolRun r = Pamtester("pamtester", "demo", Pin() + "\n");
  outputs += r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("successfully authenticated"), std::string::npos) << r.output;
  r = Pamtester("pamtester", "demo", WrongPin(GetParam()) + "\n");
  outputs += r.output;
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Retries left: 2."), std::string::npos) << r.output;
  r = Pamtester("pamtester", "alice", Pin() + "\n");
  outputs += r.output;
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("This card belongs to another user."), std::string::npos) << r.output;
  // A card whose password the next module refuses.
  std::string error;
  ASSERT_TRUE(itest::RemoveCard(*daemon_, *vicc_, 0, &error)) << error;
  delete vicc_;
  vicc_ = nullptr;
  Insert("VORNIK", kStalePassword);
  r = Pamtester("pamtester", "demo", Pin() + "\n");
  outputs += r.output;
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("successfully authenticated"), std::string::npos) << r.output;
  for (const auto& s : Secrets(GetParam())) {
    EXPECT_EQ(outputs.find(s), std::string::npos) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Sicrypt, PamTester, ::testing::Values("sicrypt"),
                         FamilyName);

// --- the README's sample stacks ----------------------------------------------------------
//
// Each stack as the README gives it (read from there, pam_vornik.so named by its path in the
// build), with the real pam_unix and pam_sss. The accounts are nss_wrapper's files (no
// account of the machine): demo, whose card the emulator carries, and localadm, a local
// administrator without a card. No sssd runs, so pam_sss answers as when sssd is down.

constexpr char kLocalPassword[] = "Local-Adm1n-Pass";
constexpr char kPinPrompt[] = "PIN: ";
constexpr char kPasswordPrompt[] = "Password: ";

// The indented lines after "<!-- pam-stack: NAME -->" in the README.
std::vector<std::string> ReadmeStack(const std::string& name) {
  std::istringstream in(itest::ReadText(VORNIK_README));
  const std::string marker = "<!-- pam-stack: " + name + " -->";
  std::vector<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line == marker;
      continue;
    }
    if (line.empty() && lines.empty()) continue;
    if (line.rfind("    ", 0) != 0) break;
    lines.push_back(line.substr(4));
  }
  return lines;
}

// Written beside and renamed over: the test programs of this folder run at the same time.
void WriteFile(const std::string& path, const std::string& text) {
  const std::string next = path + "." + std::to_string(::getpid());
  std::ofstream(next) << text;
  std::rename(next.c_str(), path.c_str());
}

std::string Crypt(const char* password) {
  crypt_data data{};
  const char* hash = crypt_r(password, "$6$vorniktests$", &data);
  return hash != nullptr ? hash : "!";
}

std::string Collapsed(const std::string& line) {
  std::string out;
  std::istringstream words(line);
  for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

enum class Reader { kCard, kEmpty, kNone, kNoService, kEmptyCard, kStaleCard, kDomainCard };

class PamSampleStack : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (std::getenv("PAM_WRAPPER") == nullptr || std::getenv("NSS_WRAPPER_PASSWD") == nullptr) {
      GTEST_SKIP() << "not run under pam_wrapper and nss_wrapper";
    }
    // The service the build made from the README (pam_wrapper took it at the start) is the
    // README's stack as it stands.
    const std::vector<std::string> stack = ReadmeStack(GetParam());
    ASSERT_FALSE(stack.empty()) << "no stack \"" << GetParam() << "\" in " << VORNIK_README;
    std::string expected;
    for (std::string line : stack) {
      // The modules of the build and the unpacked pam_sss, named by their paths.
      for (const auto& [name, path] : {std::pair{"pam_vornik.so", PAM_VORNIK_MODULE},
                                       std::pair{"pam_sss.so", PAM_SSS_MODULE_PATH}}) {
        const size_t at = line.find(name);
        if (at != std::string::npos) line.replace(at, std::strlen(name), path);
      }
      expected += line + "\n";
    }
    ASSERT_EQ(itest::ReadText(std::string(PAM_SERVICE_DIR) + "/vornik-sample-" + GetParam()), expected)
        << "configure again: the README's stack changed";
    WriteFile(std::getenv("NSS_WRAPPER_PASSWD"),
              "root:x:0:0:root:/root:/bin/sh\n"
              "demo:" + Crypt(kPassword) + ":1501:1501:Demo:/nonexistent:/bin/sh\n"
              "localadm:" + Crypt(kLocalPassword) + ":1500:1500:Local administrator:/nonexistent:/bin/sh\n");
    WriteFile(std::getenv("NSS_WRAPPER_GROUP"), "root:x:0:\ndemo:x:1501:\nlocaladm:x:1500:\n");
  }
  void TearDown() override {
    std::vector<std::string> secrets = Secrets("sicrypt");
    secrets.push_back(kLocalPassword);
    ExpectNoSecrets(secrets);
  }
  void Prepare(Reader reader) {
    sim_.Attach();
    sim_.rm().RemoveReader(kReaderA);
    if (reader == Reader::kNone) return;
    if (reader == Reader::kNoService) {
      os::tap::SetBackend(noServiceBackend_.get());
      return;
    }
    ASSERT_TRUE(sim_.rm().AddReader(kReaderA));
    std::shared_ptr<sim::Card> card;
    std::string error;
    switch (reader) {
      case Reader::kCard: card = SimMachine::Card("sicrypt", "VORNIK"); break;
      case Reader::kStaleCard: card = SimMachine::Card("sicrypt", "VORNIK", kStalePassword); break;
      case Reader::kEmptyCard: card.reset(logonui::MakeEmulatedCard("sicrypt", false, "", "", {}, &error).release()); break;
      case Reader::kDomainCard:
        // An account only the directory knows.
        card.reset(logonui::MakeEmulatedCard("sicrypt", true, "VORNIK", "bob",
                                             logonui::SecretString(kPassword), &error).release());
        break;
      default: return;
    }
    ASSERT_TRUE(card) << error;
    ASSERT_TRUE(sim_.rm().InsertCard(kReaderA, card));
  }
  SimMachine sim_;
  NoService noService_;
  std::unique_ptr<os::tap::Backend> noServiceBackend_ = os::tap::MakeBackend(noService_);
};

TEST_P(PamSampleStack, EachWayToTheAccount) {
  const std::string pin = logonui::DefaultPin("sicrypt");
  struct Case {
    const char* what;
    Reader reader;
    const char* user;
    std::deque<std::string> answers;
    int rc;
    std::vector<std::string> asked;
    const char* userAfter;
    const char* rhost = "";
  } cases[] = {
      {"card and PIN", Reader::kCard, nullptr, {pin}, PAM_SUCCESS, {kPinPrompt}, "demo"},
      {"card and PIN, DOMAIN\\user typed", Reader::kCard, "VORNIK\\demo", {pin}, PAM_SUCCESS,
       {kPinPrompt}, "demo"},
      {"card, wrong PIN", Reader::kCard, "demo", {WrongPin("sicrypt")}, PAM_AUTH_ERR, {kPinPrompt}, "demo"},
      {"no card", Reader::kEmpty, "demo", {kPassword}, PAM_SUCCESS, {kPasswordPrompt}, "demo"},
      {"no reader", Reader::kNone, "demo", {kPassword}, PAM_SUCCESS, {kPasswordPrompt}, "demo"},
      {"no PC/SC service", Reader::kNoService, "demo", {kPassword}, PAM_SUCCESS, {kPasswordPrompt}, "demo"},
      {"empty card", Reader::kEmptyCard, "demo", {pin, kPassword}, PAM_SUCCESS,
       {kPinPrompt, kPasswordPrompt}, "demo"},
      {"card with a stale password", Reader::kStaleCard, "demo", {pin, kPassword}, PAM_SUCCESS,
       {kPinPrompt, kPasswordPrompt}, "demo"},
      {"card with a stale password, wrong password", Reader::kStaleCard, "demo", {pin, "wrong"},
       PAM_AUTH_ERR, {kPinPrompt, kPasswordPrompt}, "demo"},
      {"local account without card", Reader::kNone, "localadm", {kLocalPassword}, PAM_SUCCESS,
       {kPasswordPrompt}, "localadm"},
      {"local account, wrong password", Reader::kNone, "localadm", {kPassword}, PAM_AUTH_ERR,
       {kPasswordPrompt}, "localadm"},
      // sshd: the remote user's password answers the prompt; the card is not asked.
      {"remote logon, a card in the reader", Reader::kCard, "localadm", {kLocalPassword},
       PAM_SUCCESS, {kPasswordPrompt}, "localadm", "198.51.100.20"},
      // Without sssd no directory account logs on, with the card or without.
      {"directory account's card, no sssd", Reader::kDomainCard, nullptr, {pin, kPassword},
       PAM_AUTH_ERR, {kPinPrompt, kPasswordPrompt}, "bob"},
  };
  for (const auto& c : cases) {
    Prepare(c.reader);
    Conversation conversation;
    conversation.answerAll = true;
    conversation.answers = c.answers;
    conversation.rhost = c.rhost;
    const Outcome o = AuthenticateWith("sample-" + GetParam(), c.user, std::move(conversation));
    EXPECT_EQ(o.rc, c.rc) << c.what << ": " << pam_strerror(nullptr, o.rc) << "\n" << o.Errors();
    EXPECT_EQ(o.conversation.asked, c.asked) << c.what;
    EXPECT_EQ(o.user, c.userAfter) << c.what;
    EXPECT_EQ(o.conversation.infos, c.reader == Reader::kEmpty
                                        ? std::vector<std::string>{kInsertCard}
                                        : std::vector<std::string>{})
        << c.what;
  }
  sim_.Attach();
}

// The manual page gives the same stacks.
TEST_P(PamSampleStack, IsInTheManualPage) {
  std::set<std::string> page;
  std::istringstream in(itest::ReadText(PAM_VORNIK_MANPAGE));
  for (std::string line; std::getline(in, line);) page.insert(Collapsed(line));
  for (const auto& line : ReadmeStack(GetParam())) {
    EXPECT_TRUE(page.count(Collapsed(line)) == 1) << "pam_vornik.8 lacks: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Readme, PamSampleStack, ::testing::Values("local", "sssd"), FamilyName);

}  // namespace
