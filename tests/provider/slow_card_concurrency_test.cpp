// A card that is slow to answer the watch thread's detection: the card's answer is held
// (sim::HeldCard) until the test lets it go. The logon user interface's calls, on a thread
// of their own as in the logon user interface, return while the answer is held; the host
// may leave meanwhile; once the card answers, the state is what the tile choice allows.
// Run under ThreadSanitizer and AddressSanitizer.
#include <deque>
#include <future>

#include "sim/held_card.h"
#include "tests/provider/session.h"

namespace {

using host::InsertedCard;
using host::ProviderEnv;
using host::Session;

// How long a call of the logon user interface may take here before it counts as waiting
// for the card. The card answers only once the test lets it, so a call that waits for it
// never returns within any bound; this one only keeps such a failure from hanging.
constexpr auto kCallBound = std::chrono::seconds(10);

// The logon user interface's thread: the session is made, driven and ended there, so that
// its sinks are counted on one thread, as the logon user interface counts them.
class UiThread {
 public:
  UiThread() : thread_([this] { Loop(); }) {}
  ~UiThread() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Runs call there; true when it returned within kCallBound. A call that did not is
  // still running: Finish() waits for it (after the test has let the card answer).
  bool Run(std::function<void()> call) {
    Start(std::move(call));
    return pending_.wait_for(kCallBound) == std::future_status::ready;
  }
  // Runs call there without waiting for it (Finish() does).
  void Start(std::function<void()> call) {
    std::packaged_task<void()> task(std::move(call));
    pending_ = task.get_future();
    {
      std::lock_guard<std::mutex> lock(m_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  void Finish() {
    if (pending_.valid()) pending_.wait();
  }

 private:
  void Loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stop_ = false;
  std::future<void> pending_;
  std::thread thread_;
};

// The tile choice as the logon user interface asks for it after CredentialsChanged: count,
// descriptors, the tile (released again).
struct Enumerated {
  DWORD count = 99;
  DWORD fields = 99;
  std::wstring firstLabel;
  bool tile = false;
};
Enumerated Enumerate(ICredentialProvider* provider) {
  Enumerated e;
  DWORD def = 7;
  BOOL autoLogon = TRUE;
  EXPECT_EQ(provider->GetCredentialCount(&e.count, &def, &autoLogon), S_OK);
  EXPECT_EQ(provider->GetFieldDescriptorCount(&e.fields), S_OK);
  e.firstLabel = host::FirstLabel(provider);
  ICredentialProviderCredential* tile = nullptr;
  if (SUCCEEDED(provider->GetCredentialAt(0, &tile)) && tile != nullptr) {
    e.tile = true;
    tile->Release();
  }
  return e;
}

class SlowCardConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ProviderEnv::Get().Defaults(false);
    // An enrolled card, so that the logon after the held detection shows that the bound
    // card object reads the record (its key is the ATR and the card identifier).
    InsertedCard inserted(card_);
    Session s(CPUS_LOGON);
    host::FamilyTestAccess::Enroll(s, L"12345678");
  }
  void TearDown() override {
    card_->Release();
    EXPECT_TRUE(host::WaitFor([] { return DllCanUnloadNow() == S_OK; }));
  }

  // Holds the answer to the next command to the card (after `skip`), inserts it and waits
  // until the watch thread's detection is held in it (the card identifier's read).
  void InsertHeld(std::unique_ptr<InsertedCard>& inserted, int skip = 0) {
    card_->HoldNext(skip);
    inserted = std::make_unique<InsertedCard>(card_);
    ASSERT_TRUE(card_->WaitHeld());
  }

  std::shared_ptr<sim::HeldCard> card_ =
      std::make_shared<sim::HeldCard>(std::shared_ptr<sim::Card>(sim::MakeCard("sicrypt")));
};

// The provider stays: the tile choice, UnAdvise and a new Advise return while the card
// has not answered, with the message tile; once it answers, the card is bound, the host is
// told, and the PIN logon tile logs on with it.
TEST_F(SlowCardConcurrency, TileChoiceAndAdviseReturnWhileTheCardHasNotAnswered) {
  UiThread ui;
  std::unique_ptr<Session> s;
  ASSERT_TRUE(ui.Run([&] { s = std::make_unique<Session>(CPUS_LOGON); }));
  std::unique_ptr<InsertedCard> inserted;
  InsertHeld(inserted);
  if (HasFatalFailure()) return;

  Enumerated held;
  int changesBefore = 0;
  const bool returned = ui.Run([&] {
    held = Enumerate(s->Provider());
    EXPECT_EQ(s->Provider()->UnAdvise(), S_OK);
    changesBefore = s->Ui().Changes();
    EXPECT_EQ(s->Provider()->Advise(s->Ui().ProviderSink(), Session::kContext), S_OK);
  });
  EXPECT_TRUE(returned) << "a call of the logon user interface waited for the card";
  EXPECT_TRUE(card_->Holding()) << "the calls returned only after the card had answered";
  // Read while the card still holds its answer: once released, the detection may bind at
  // any moment.
  EXPECT_FALSE(host::CardDetected());
  card_->Release();
  ui.Finish();
  EXPECT_EQ(held.count, 1u);
  EXPECT_EQ(held.fields, 3u) << "the message tile while the card has not answered";
  EXPECT_EQ(held.firstLabel, L"Please dudu Connect");
  EXPECT_TRUE(held.tile);

  // The detection ends: bound, identified, and the advised sink told.
  ASSERT_TRUE(host::WaitFor([&] { return host::CardDetected() && s->Ui().Changes() > changesBefore; }));
  EXPECT_EQ(s->Ui().LastContext(), Session::kContext);
  vornik::CSmartCard* bound = vornik::g_pCurrentCard;
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound, vornik::CardObjectForType(vornik::kCardTypeSicrypt));
  EXPECT_NE(ProviderEnv::Get().LogText().find("Valid card successfully detected"), std::string::npos);
  ASSERT_TRUE(ui.Run([&] {
    const Enumerated after = Enumerate(s->Provider());
    EXPECT_EQ(after.fields, 8u);
    EXPECT_EQ(after.firstLabel, L"Image");
    Session::Submitted out;
    s->SubmitPin(L"12345678", out);
    EXPECT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    if (out.response == CPGSR_RETURN_CREDENTIAL_FINISHED) {
      EXPECT_EQ(host::PackedPassword(out.cs.rgbSerialization, out.cs.cbSerialization, 40),
                L"S3cret!");
      s->Report(0, 0);
    }
    s->End();
  }));
  ui.Finish();
}

// The host leaves while the card has not answered: the tile choice, UnAdvise and the last
// Release return; the module stays loaded while the watch thread runs its code. Once the
// card answers, nothing is bound for a provider that is gone, nobody is told, no handle
// stays open, and the module can go; a new provider finds the card afresh.
TEST_F(SlowCardConcurrency, HostLeavesWhileTheCardHasNotAnswered) {
  UiThread ui;
  std::unique_ptr<Session> s;
  ASSERT_TRUE(ui.Run([&] { s = std::make_unique<Session>(CPUS_LOGON); }));
  std::unique_ptr<InsertedCard> inserted;
  InsertHeld(inserted);
  if (HasFatalFailure()) return;

  Enumerated held;
  const bool returned = ui.Run([&] {
    held = Enumerate(s->Provider());
    s->End();  // UnAdvise and the last Release
  });
  EXPECT_TRUE(returned) << "a call of the logon user interface waited for the card";
  EXPECT_TRUE(card_->Holding()) << "the calls returned only after the card had answered";
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the watch thread still runs the module's code";
  const int changes = s->Ui().Changes();
  card_->Release();
  ui.Finish();
  EXPECT_EQ(held.fields, 3u);
  EXPECT_TRUE(held.tile);

  ASSERT_TRUE(host::WaitFor([] { return DllCanUnloadNow() == S_OK; }));
  EXPECT_FALSE(host::CardDetected()) << "a card bound for a provider that is gone";
  EXPECT_EQ(ProviderEnv::Get().Rm().HandleCount(), 0u);
  EXPECT_EQ(s->Ui().Changes(), changes) << "a host that has left was told of a change";
  EXPECT_FALSE(s->Ui().CalledReleased());
  EXPECT_EQ(s->Ui().Refs(), 0);

  // The next provider recognises the card that is still in the reader.
  ASSERT_TRUE(ui.Run([&] {
    s = std::make_unique<Session>(CPUS_LOGON);
    EXPECT_TRUE(host::WaitFor(host::CardDetected));
    EXPECT_EQ(host::DescriptorCount(s->Provider()), 8u);
    s->End();
  }));
}

// The logon user interface advises while a card is in the reader that the watch thread
// announced to nobody, so Advise asks the card itself; while the card's last answer (the
// card identifier) is held, the card is taken out and a DESFire card put in. The identifier
// that comes back belongs to a card that has left: it is not bound in place of the one
// there now, which is recognised and bound instead.
TEST_F(SlowCardConcurrency, ACardSwappedWhileItIsAskedIsNotBoundInPlaceOfTheNewOne) {
  UiThread ui;
  std::unique_ptr<Session> s;
  ASSERT_TRUE(ui.Run([&] {
    s = std::make_unique<Session>(CPUS_LOGON);
    EXPECT_EQ(s->Provider()->UnAdvise(), S_OK);
  }));
  vornik::CReader& reader = vornik::Reader();
  const DWORD events = reader.CardEvents();
  card_->HoldNext(1);  // the SELECT passes, the READ BINARY of the identifier is held
  auto inserted = std::make_unique<InsertedCard>(card_);
  ASSERT_TRUE(host::WaitFor([&] { return reader.CardEvents() == events + 1; }));
  ui.Start([&] { s->Provider()->Advise(s->Ui().ProviderSink(), Session::kContext); });
  ASSERT_TRUE(card_->WaitHeld());

  inserted->Remove();
  // The removal seen before the next card comes (a swap within one wake-up of the watch
  // thread is not seen as one).
  ASSERT_TRUE(host::WaitFor([&] { return reader.CardEvents() == events + 2; }));
  InsertedCard desfire(host::NewCard("desfire"));
  // The watch thread has seen both and is back in its wait (it left the new card to the
  // detection in flight).
  ASSERT_TRUE(host::WaitFor([&] {
    return reader.CardEvents() == events + 3 && ProviderEnv::Get().Rm().BlockedCalls() >= 1;
  }));
  EXPECT_FALSE(host::CardDetected());
  const int changes = s->Ui().Changes();
  card_->Release();
  ui.Finish();

  ASSERT_TRUE(host::WaitFor([&] { return host::CardDetected() && s->Ui().Changes() > changes; }));
  EXPECT_EQ(vornik::g_pCurrentCard.load(), vornik::CardObjectForType(vornik::kCardTypeDesfire))
      << "the card that left was bound";
  ASSERT_TRUE(ui.Run([&] {
    EXPECT_EQ(host::DescriptorCount(s->Provider()), 8u);
    s->End();
  }));
}

}  // namespace
