// Every provider test program run (ctest runs one test a program) ends by searching what
// the system wrote down while it ran, the diagnostic log and the debugger output (the APDU
// trace is part of it), for every PIN and password the tests type or enroll.
#include "os/debug_output.h"
#include "os/tests/secret_scan.h"
#include "tests/provider/host.h"

namespace {

// The PINs and passwords of the provider tests (a short PIN such as "1234" is left out:
// its digits occur in handles and times; its hex form is looked for below).
const std::vector<std::string> kSecrets = {
    "12345678", "123456",  "24681357", "87654321", "123456789", "S3cret!",
    "N3w-pass", "N3w-pasS", "Pa55-w0rd", "pw2",     "Geheim-Pa55"};
const std::vector<std::string> kShortPins = {"4711", "4712", "1234", "1234567"};

class SecretHygiene : public ::testing::Environment {
 public:
  void SetUp() override { capture_ = std::make_unique<os::DebugOutputCapture>(); }
  void TearDown() override {
    const std::string output = os_test::Narrowed(capture_->Text());
    const std::string log = host::ProviderEnv::Get().LogText();
    capture_.reset();
    for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"debugger output", output},
                                     std::pair<const char*, const std::string&>{"log", log}}) {
      const std::string found = os_test::FirstSecretIn(text, kSecrets);
      EXPECT_EQ(found, "") << "a secret in the " << name;
      for (const std::string& pin : kShortPins) {
        const std::vector<std::string> forms = os_test::SecretForms(pin);
        for (size_t i = 1; i < forms.size(); ++i) {  // the hex forms only
          EXPECT_EQ(text.find(forms[i]), std::string::npos) << "PIN " << pin << " as hex in the " << name;
        }
      }
    }
  }

 private:
  std::unique_ptr<os::DebugOutputCapture> capture_;
};

[[maybe_unused]] ::testing::Environment* const kHygiene =
    ::testing::AddGlobalTestEnvironment(new SecretHygiene);

}  // namespace
