// Card insertions and removals seen by the watch thread race the tile operations of the
// logon user interface's thread, and a host that calls back into the provider from inside
// CredentialsChanged. Run under ThreadSanitizer: no race, no deadlock, and the flags end
// in a state the tile choice allows.
#include "tests/provider/session.h"

namespace {

using host::InsertedCard;
using host::ProviderEnv;
using host::Session;

class ProviderConcurrency : public host::FamilyTest {};

TEST_P(ProviderConcurrency, InsertionsAndRemovalsRaceTileOperations) {
  auto emulated = host::NewCard(GetParam());
  {
    InsertedCard card(emulated);
    Provision();
  }
  Session s(CPUS_LOGON);
  // The host enumerates again at once, from whichever thread notifies.
  std::atomic<int> reentered{0};
  s.Ui().onChanged = [&] {
    DWORD count = 0, def = 0;
    BOOL autoLogon = FALSE;
    s.Provider()->GetCredentialCount(&count, &def, &autoLogon);
    ICredentialProviderCredential* tile = nullptr;
    if (count == 1 && SUCCEEDED(s.Provider()->GetCredentialAt(0, &tile))) {
      DWORD fields = 0;
      s.Provider()->GetFieldDescriptorCount(&fields);
      tile->Release();
      ++reentered;
    }
  };

  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; i < 25 && !stop; ++i) {
      ProviderEnv::Get().Rm().InsertCard(host::kReader, emulated);
      std::this_thread::sleep_for(std::chrono::milliseconds(15 + (i % 4) * 10));
      ProviderEnv::Get().Rm().RemoveCard(host::kReader);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + (i % 3) * 10));
    }
  });

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++rounds;
    ICredentialProviderCredential* tile = s.Tile();
    if (tile == nullptr) continue;
    tile->SetStringValue(vornik::SFI_PASSWORD, Pin().c_str());
    switch (rounds % 3) {
      case 0: {  // a logon that Windows refuses: the watch thread is stopped and restarted
        Session::Submitted out;
        s.Submit(out);
        if (out.response == CPGSR_RETURN_CREDENTIAL_FINISHED)
          s.Report(static_cast<NTSTATUS>(0xC000006E), static_cast<NTSTATUS>(0xC0000072));
        break;
      }
      case 1: {  // a PIN change to the same PIN, through the change-PIN tile
        if (FAILED(tile->CommandLinkClicked(vornik::SFI_CHANGEPIN_LINK))) break;
        ICredentialProviderCredential* change = s.Tile();
        if (change == nullptr) break;
        change->SetStringValue(vornik::SFI_CPIN_OLDPIN, Pin().c_str());
        change->SetStringValue(vornik::SFI_CPIN_NEWPIN, Pin().c_str());
        change->SetStringValue(vornik::SFI_CPIN_CONFIRM, Pin().c_str());
        Session::Submitted out;
        s.Submit(out);
        break;
      }
      default:
        tile->GetFieldState(vornik::SFI_PASSWORD, nullptr, nullptr);
        host::StringValue(tile, vornik::SFI_USERNAME);
        break;
    }
  }
  stop = true;
  toggler.join();
  s.ReleaseTile();

  // No card: once the handler has run, nothing but the message tile may be chosen.
  ProviderEnv::Get().Rm().RemoveCard(host::kReader);
  ASSERT_TRUE(host::WaitFor([] { return !host::CardDetected(); }));
  ASSERT_TRUE(host::WaitFor([] { return !vornik::g_bChangePIN && !vornik::g_bEmptyCard; }));
  EXPECT_EQ(host::DescriptorCount(s.Provider()), 3u);

  // The card back: the PIN logon tile, and the card still opens with its PIN.
  {
    InsertedCard card(emulated);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    Session::Submitted out;
    LogOn(s, Pin(), out);
    EXPECT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    s.Report(0, 0);
    s.End();
  }
  EXPECT_GT(rounds, 3);
}

// A host whose CredentialsChanged hands the call to its own thread and waits there until
// that thread has run it (a user interface that does its work on one thread). A call
// that waited in vain for 10 s is counted as a deadlock and returns.
class PostingHost {
 public:
  // On the host's thread: runs at once. Elsewhere: queues, waits for Pump.
  void Changed() {
    if (std::this_thread::get_id() == thread_) return;
    std::unique_lock<std::mutex> lock(m_);
    const int ticket = ++posted_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pumped_ >= ticket; }))
      deadlocked_ = true;
  }
  bool WaitPosted() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posted_ > pumped_; });
  }
  void Pump() {
    std::lock_guard<std::mutex> lock(m_);
    pumped_ = posted_;
    cv_.notify_all();
  }
  bool Deadlocked() {
    std::lock_guard<std::mutex> lock(m_);
    return deadlocked_;
  }

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable cv_;
  int posted_ = 0;
  int pumped_ = 0;
  bool deadlocked_ = false;
};

// The watch thread's CredentialsChanged waits for the host's thread, which meanwhile
// unadvises and releases the provider: those return, the call returns once the host's
// thread is back, and the sink is released afterwards, on the host's thread.
TEST(ProviderSinkConcurrency, HostThatRunsCredentialsChangedOnItsOwnThreadDoesNotDeadlock) {
  ProviderEnv::Get().Defaults(false);
  PostingHost ui;
  auto s = std::make_unique<Session>(CPUS_LOGON);
  s->Ui().onChanged = [&ui] { ui.Changed(); };
  InsertedCard card(host::NewCard("sicrypt"));
  ASSERT_TRUE(ui.WaitPosted());  // the watch thread is inside CredentialsChanged
  s->End();
  EXPECT_FALSE(ui.Deadlocked());
  ui.Pump();
  EXPECT_TRUE(host::WaitFor([] { return DllCanUnloadNow() == S_OK; }));
  EXPECT_FALSE(ui.Deadlocked());
  EXPECT_EQ(s->Ui().Refs(), 0);
  EXPECT_FALSE(s->Ui().RefOnOtherThread());
  EXPECT_FALSE(s->Ui().CalledReleased());
}

INSTANTIATE_TEST_SUITE_P(Families, ProviderConcurrency, ::testing::Values("sicrypt", "desfire"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
