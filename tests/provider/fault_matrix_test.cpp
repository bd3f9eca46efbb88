// Faults of readers, cards and the PC/SC service struck in the middle of every tile flow
// of every card family, one table: fault x family x flow x the command it strikes at.
//
// Each case runs the flow once without a fault to count the commands the user interface's
// thread sends in the step under test and to learn the card's state after it; then, for
// each command of that step, a fresh card runs the flow with the fault struck at that
// command. Every case must end with
// - the user told: the step succeeded, or the tile's status line (or the message tile)
//   says what happened;
// - no call of the user interface's thread taking long (every wait is bounded);
// - the provider back in a state its rules allow once the fault is over: the card is
//   detected again and a new session logs on with it (or offers it for enrollment);
// - the card unchanged or fully written: its saved state is the one before or the one
//   after the step; a record that takes several commands (MIFARE's blocks, DESFire's
//   frames) may also be left empty, never a new head over an old tail.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/pcsc.h"
#include "tests/provider/session.h"

namespace {

using host::InsertedCard;
using host::ProviderEnv;
using host::Session;
using Clock = std::chrono::steady_clock;

enum class Fault {
  kReaderUnplugged,    // the reader goes, with the card in it
  kReaderUnavailable,  // SCARD_STATE_UNAVAILABLE: connections and handles fail
  kCardPulled,         // between two commands of the sequence
  kCardReset,          // by another party, inside the transaction: SCARD_W_RESET_CARD
  kNoService,          // the resource manager gone (SCARD_E_NO_SERVICE), then back
  kCancelled,          // SCARD_E_CANCELLED
  kTimeout,            // SCARD_E_TIMEOUT
  kNoStatusWord,       // one byte: no status word
  kCutShort,           // the answer's data halved, its status word kept
  kOversized,          // 300 bytes more data than asked for, status word kept
  kBadCryptogram,      // the last byte of a DESFire authentication frame flipped
  kReinsertedAtPrompt, // the card pulled and put back while the tile waits for the user
};

const char* Name(Fault f) {
  switch (f) {
    case Fault::kReaderUnplugged: return "reader unplugged";
    case Fault::kReaderUnavailable: return "reader unavailable";
    case Fault::kCardPulled: return "card pulled";
    case Fault::kCardReset: return "card reset";
    case Fault::kNoService: return "no service";
    case Fault::kCancelled: return "cancelled";
    case Fault::kTimeout: return "timeout";
    case Fault::kNoStatusWord: return "no status word";
    case Fault::kCutShort: return "answer cut short";
    case Fault::kOversized: return "answer oversized";
    case Fault::kBadCryptogram: return "bad cryptogram";
    case Fault::kReinsertedAtPrompt: return "card reinserted at the prompt";
  }
  return "?";
}

enum class Flow { kLogon, kUnlock, kCredUi, kEnrollment, kChangePin, kResetLink, kPasswordChange };

const char* Name(Flow f) {
  switch (f) {
    case Flow::kLogon: return "logon";
    case Flow::kUnlock: return "unlock";
    case Flow::kCredUi: return "credential prompt";
    case Flow::kEnrollment: return "enrollment";
    case Flow::kChangePin: return "change PIN";
    case Flow::kResetLink: return "reset link";
    case Flow::kPasswordChange: return "password change";
  }
  return "?";
}

// The family's emulator behind a card that spoils the next answer when told to.
class SpoilingCard : public sim::Card {
 public:
  explicit SpoilingCard(std::shared_ptr<sim::Card> inner) : inner_(std::move(inner)) {}
  sim::Bytes Atr() const override { return inner_->Atr(); }
  void Reset() override { inner_->Reset(); }
  bool Mute() const override { return inner_->Mute(); }
  sim::Bytes SaveState() const override { return inner_->SaveState(); }
  bool LoadState(const sim::Bytes& state) override { return inner_->LoadState(state); }
  void SpoilNext(Fault f) { spoil_ = f; }
  sim::Bytes Transmit(const sim::Bytes& apdu) override {
    sim::Bytes r = inner_->Transmit(apdu);
    const Fault f = spoil_.exchange(Fault::kReinsertedAtPrompt);
    if (f == Fault::kReinsertedAtPrompt || r.size() < 2) return r;
    // Only a cryptogram can be found out as bad: elsewhere a flipped bit is the card's
    // data (T=1's check of the block catches it on the way).
    if (f == Fault::kBadCryptogram && !Authenticates(apdu)) return r;
    const size_t data = r.size() - 2;
    switch (f) {
      case Fault::kNoStatusWord: r.resize(1); break;
      case Fault::kCutShort: r.erase(r.begin() + static_cast<long>(data / 2), r.end() - 2); break;
      case Fault::kOversized: r.insert(r.end() - 2, 300, 0x5A); break;
      case Fault::kBadCryptogram:
        if (data > 0) r[data - 1] ^= 0x01;
        break;
      default: break;
    }
    return r;
  }

 private:
  // A DESFire authentication (AUTHENTICATE, ISO or AES, wrapped: 90 0A / 1A / AA) or its
  // next frame (90 AF).
  static bool Authenticates(const sim::Bytes& apdu) {
    return apdu.size() >= 2 && apdu[0] == 0x90 &&
           (apdu[1] == 0x0A || apdu[1] == 0x1A || apdu[1] == 0xAA || apdu[1] == 0xAF);
  }
  std::shared_ptr<sim::Card> inner_;
  std::atomic<Fault> spoil_{Fault::kReinsertedAtPrompt};  // nothing to spoil
};

const sim::Call kCardCalls[] = {sim::Call::Connect,          sim::Call::Reconnect,
                                sim::Call::BeginTransaction, sim::Call::Status,
                                sim::Call::Transmit,         sim::Call::GetAttrib,
                                sim::Call::ListCards,        sim::Call::LocateCards};

// Strikes the fault at the at-th command the calling (user interface's) thread transmits
// from now on; Repair() ends the fault, puts the reader and the card back.
class Strike {
 public:
  Strike(Fault fault, int at, std::shared_ptr<SpoilingCard> card)
      : fault_(fault), card_(std::move(card)), state_(std::make_shared<State>()) {
    const std::thread::id ui = std::this_thread::get_id();
    std::shared_ptr<State> state = state_;
    const Fault f = fault_;
    std::shared_ptr<SpoilingCard> spoiling = card_;
    ProviderEnv::Get().Rm().SetCallHook(sim::Call::Transmit, [=] {
      if (std::this_thread::get_id() != ui || ++state->count != at) return;
      state->struck = true;
      sim::ResourceManager& rm = ProviderEnv::Get().Rm();
      switch (f) {
        case Fault::kReaderUnplugged: rm.RemoveReader(host::kReader); break;
        case Fault::kReaderUnavailable: rm.SetReaderAvailable(host::kReader, false); break;
        case Fault::kCardPulled: rm.RemoveCard(host::kReader); break;
        case Fault::kCardReset: rm.ResetCard(host::kReader); break;
        case Fault::kNoService:
          for (sim::Call c : kCardCalls) rm.InjectFailure(c, SCARD_E_NO_SERVICE, -1);
          break;
        case Fault::kCancelled: rm.InjectFailure(sim::Call::Transmit, SCARD_E_CANCELLED); break;
        case Fault::kTimeout: rm.InjectFailure(sim::Call::Transmit, SCARD_E_TIMEOUT); break;
        default: spoiling->SpoilNext(f); break;
      }
    });
  }
  ~Strike() { Repair(); }
  Strike(const Strike&) = delete;
  Strike& operator=(const Strike&) = delete;

  bool Struck() const { return state_->struck; }
  int Count() const { return state_->count; }

  void Repair() {
    sim::ResourceManager& rm = ProviderEnv::Get().Rm();
    rm.SetCallHook(sim::Call::Transmit, nullptr);
    rm.ClearFailures();
    card_->SpoilNext(Fault::kReinsertedAtPrompt);
    const std::vector<std::wstring> readers = rm.Readers();
    if (std::find(readers.begin(), readers.end(), host::kReader) == readers.end())
      rm.AddReader(host::kReader);
    rm.SetReaderAvailable(host::kReader, true);
    rm.InsertCard(host::kReader, card_);  // refused while it is inside
  }

 private:
  struct State {
    std::atomic<int> count{0};
    std::atomic<bool> struck{false};
  };
  Fault fault_;
  std::shared_ptr<SpoilingCard> card_;
  std::shared_ptr<State> state_;
};

// A call of the user interface's thread: none may take long, whatever the fault.
class Timed {
 public:
  explicit Timed(const char* what) : what_(what) {}
  ~Timed() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    EXPECT_LT(ms.count(), 4000) << what_ << " held the user interface's thread";
  }

 private:
  const char* what_;
  Clock::time_point start_ = Clock::now();
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

constexpr const wchar_t* kNewPin = L"4711";
constexpr const wchar_t* kNewPassword = L"N3w-pass";

// How one run of the step under test ended.
struct Ending {
  bool done = false;       // the step did what it was asked to
  std::wstring told;       // what the user was shown instead
};

class FaultMatrix : public host::FamilyTest {
 protected:
  std::shared_ptr<SpoilingCard> FreshCard() {
    return std::make_shared<SpoilingCard>(host::NewCard(GetParam()));
  }

  // Brings the card in the reader to where the step under test starts, inside s.
  // Returns the tile the step works on.
  ICredentialProviderCredential* Prepare(Flow flow, std::unique_ptr<Session>& s) {
    ProviderEnv::Get().Defaults(false);
    if (flow != Flow::kEnrollment) Provision();
    if (flow == Flow::kPasswordChange) {
      Session logon(CPUS_LOGON);  // remembers account and PIN
      Session::Submitted out;
      logon.SubmitPin(Pin().c_str(), out);
      EXPECT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
      logon.Report(0, 0);
    }
    ProviderEnv::Get().Defaults(flow == Flow::kResetLink);
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario =
        flow == Flow::kUnlock ? CPUS_UNLOCK_WORKSTATION
        : flow == Flow::kCredUi ? CPUS_CREDUI
        : flow == Flow::kPasswordChange ? CPUS_CHANGE_PASSWORD : CPUS_LOGON;
    s = std::make_unique<Session>(scenario);
    if (flow != Flow::kPasswordChange && !host::WaitFor(host::CardDetected)) return nullptr;
    ICredentialProviderCredential* tile = s->Tile();
    if (tile == nullptr) return nullptr;
    switch (flow) {
      case Flow::kEnrollment: {
        tile->SetStringValue(vornik::SFI_PASSWORD, Pin().c_str());
        Session::Submitted empty;
        s->Submit(empty);
        if (!vornik::g_bEmptyCard) return nullptr;
        tile = s->Tile();
        tile->SetStringValue(vornik::SFI_ENR_USERNAME, L"bob");
        tile->SetStringValue(vornik::SFI_ENR_DOMAIN, L"LAB");
        tile->SetStringValue(vornik::SFI_ENR_PASSWORD, L"pw2");
        break;
      }
      case Flow::kChangePin:
        tile->CommandLinkClicked(vornik::SFI_CHANGEPIN_LINK);
        tile = s->Tile();
        tile->SetStringValue(vornik::SFI_CPIN_OLDPIN, Pin().c_str());
        tile->SetStringValue(vornik::SFI_CPIN_NEWPIN, kNewPin);
        tile->SetStringValue(vornik::SFI_CPIN_CONFIRM, kNewPin);
        break;
      case Flow::kPasswordChange:
        tile->SetStringValue(vornik::SFI_CPWD_OLDPWD, L"S3cret!");
        tile->SetStringValue(vornik::SFI_CPWD_NEWPWD, kNewPassword);
        tile->SetStringValue(vornik::SFI_CPWD_CONFIRM, kNewPassword);
        break;
      default:
        tile->SetStringValue(vornik::SFI_PASSWORD, Pin().c_str());
        break;
    }
    s->Ui().ClearShown();
    return tile;
  }

  static void TimedSubmit(Session& s, const char* what, Session::Submitted& out) {
    Timed t(what);
    s.Submit(out);
  }

  // The step under test on tile.
  Ending Step(Flow flow, Session& s, ICredentialProviderCredential* tile) {
    Ending e;
    switch (flow) {
      case Flow::kLogon:
      case Flow::kUnlock:
      case Flow::kCredUi: {
        Session::Submitted out;
        TimedSubmit(s, "the logon step", out);
        e.done = out.response == CPGSR_RETURN_CREDENTIAL_FINISHED;
        e.told = s.Ui().Shown(vornik::SFI_STATUSTEXT);
        if (e.done && flow != Flow::kCredUi) {
          Timed t("ReportResult");
          s.Report(0, 0);
        }
        break;
      }
      case Flow::kEnrollment: {
        Session::Submitted out;
        TimedSubmit(s, "the enrollment", out);
        e.done = out.hr == S_OK && !vornik::g_bEmptyCard;
        e.told = s.Ui().Shown(vornik::SFI_ENR_TITLE);
        break;
      }
      case Flow::kChangePin: {
        Session::Submitted out;
        TimedSubmit(s, "the PIN change", out);
        e.done = out.hr == S_OK && !vornik::g_bChangePIN;
        e.told = s.Ui().Shown(vornik::SFI_CPIN_TITLE);
        break;
      }
      case Flow::kResetLink: {
        HRESULT hr;
        {
          Timed t("the reset link");
          hr = tile->CommandLinkClicked(vornik::SFI_RESET_LINK);
        }
        e.done = hr == S_OK && vornik::g_bEmptyCard;
        e.told = s.Ui().Shown(vornik::SFI_STATUSTEXT);
        break;
      }
      case Flow::kPasswordChange: {
        Session::Submitted out;
        s.Submit(out);
        if (out.response != CPGSR_RETURN_CREDENTIAL_FINISHED) {
          e.told = L"<no credential>";
          break;
        }
        Session::Result r;
        {
          Timed t("ReportResult");
          r = s.Report(0, 0);  // the card is written here
        }
        e.done = r.text.empty();
        e.told = r.text;
        break;
      }
    }
    // Told in the tile, or the provider now offers the message tile and says why there.
    if (!e.done && (e.told.empty() || e.told == L"<never>")) {
      const DWORD count = host::DescriptorCount(s.Provider());
      if (count == 3) {
        ICredentialProviderCredential* now = s.Tile();
        if (now != nullptr) e.told = host::StringValue(now, vornik::SFI_MSG_TEXT);
      }
    }
    return e;
  }

  // A new session with the card in the reader: the PIN (the new one, then the old one
  // for a PIN change) opens the record, or the card is offered for enrollment.
  // Returns "empty", "user/password" or what went wrong.
  std::string LogOnAfterwards(Flow flow) {
    ProviderEnv::Get().Defaults(false);
    std::vector<std::wstring> pins;
    if (flow == Flow::kChangePin) pins.push_back(kNewPin);
    pins.push_back(Pin());
    std::string result = "no card detected";
    for (const std::wstring& pin : pins) {
      Session s(CPUS_LOGON);
      if (!host::WaitFor(host::CardDetected)) return "no card detected";
      ICredentialProviderCredential* tile = s.Tile();
      if (tile == nullptr) return "no tile";
      tile->SetStringValue(vornik::SFI_PASSWORD, pin.c_str());
      Session::Submitted out;
      s.Submit(out);
      if (vornik::g_bEmptyCard) return "empty";
      if (out.response == CPGSR_RETURN_CREDENTIAL_FINISHED) {
        const BYTE* b = out.cs.rgbSerialization;
        const DWORD n = out.cs.cbSerialization;
        std::wstring who = host::PackedString(b, n, 24) + L"/" + host::PackedPassword(b, n, 40);
        s.Report(0, 0);
        return Narrow(who);
      }
      result = "refused: " + Narrow(s.Ui().Shown(vornik::SFI_STATUSTEXT));
    }
    return result;
  }

  // The logon a flow's step leaves for the next session.
  static std::string Expected(Flow flow, bool done) {
    if (!done) return flow == Flow::kEnrollment ? "empty" : "alice/S3cret!";
    switch (flow) {
      case Flow::kEnrollment: return "bob/pw2";
      case Flow::kResetLink: return "empty";
      case Flow::kPasswordChange: return "alice/N3w-pass";
      default: return "alice/S3cret!";
    }
  }

  // A record written in several commands may be left empty by a torn write.
  bool TornWriteMayEmpty(Flow flow) const {
    const bool multi = GetParam() == "mifare" || GetParam() == "desfire";
    return multi && (flow == Flow::kPasswordChange || flow == Flow::kEnrollment ||
                     flow == Flow::kResetLink);
  }

  struct Reference {
    int commands = 0;
    sim::Bytes before, after;
  };

  // The flow without a fault: the commands of its step and the card's state around it.
  Reference Measure(Flow flow) {
    Reference ref;
    std::shared_ptr<SpoilingCard> card = FreshCard();
    InsertedCard inserted(card);
    std::unique_ptr<Session> s;
    ICredentialProviderCredential* tile = Prepare(flow, s);
    EXPECT_NE(tile, nullptr) << Name(flow);
    if (tile == nullptr) return ref;
    ref.before = card->SaveState();
    {
      Strike counter(Fault::kCardPulled, 1 << 30, card);
      Ending e = Step(flow, *s, tile);
      EXPECT_TRUE(e.done) << Name(flow) << ": " << Narrow(e.told);
      ref.commands = counter.Count();
    }
    s.reset();
    ref.after = card->SaveState();
    return ref;
  }

  void RunCase(Flow flow, Fault fault, int at, const Reference& ref) {
    SCOPED_TRACE(std::string(Name(flow)) + ", " + Name(fault) + " at command " + std::to_string(at));
    std::shared_ptr<SpoilingCard> card = FreshCard();
    InsertedCard inserted(card);
    std::unique_ptr<Session> s;
    ICredentialProviderCredential* tile = Prepare(flow, s);
    ASSERT_NE(tile, nullptr);
    Ending e;
    {
      Strike strike(fault, at, card);
      if (fault == Fault::kReinsertedAtPrompt) {
        ProviderEnv::Get().Rm().RemoveCard(host::kReader);
        ASSERT_TRUE(host::WaitFor([] { return !host::CardDetected(); }));
        ProviderEnv::Get().Rm().InsertCard(host::kReader, card);
        ASSERT_TRUE(host::WaitFor(host::CardDetected) || flow == Flow::kPasswordChange);
      }
      e = Step(flow, *s, tile);
      if (fault != Fault::kReinsertedAtPrompt) {
        ASSERT_TRUE(strike.Struck());
      }
      EXPECT_TRUE(e.done || !(e.told.empty() || e.told == L"<never>"))
          << "the user was not told why the step failed";
      strike.Repair();
    }
    // Back: after a failed step the card is detected again while this session goes on
    // (a step that handed out a credential has ended the watch thread, as it should).
    if (!e.done && flow != Flow::kPasswordChange) {
      EXPECT_TRUE(host::WaitFor(host::CardDetected)) << "the card is not detected after the fault";
    }
    s.reset();

    // The card: as before, as after, or (a torn write where the format allows it) empty.
    const sim::Bytes now = card->SaveState();
    if (now == ref.before || now == ref.after) {
      const std::string logon = LogOnAfterwards(flow);
      EXPECT_EQ(logon, Expected(flow, now == ref.after && now != ref.before) )
          << "told: " << Narrow(e.told);
    } else {
      const std::string logon = LogOnAfterwards(flow);
      EXPECT_TRUE(logon == "empty" && TornWriteMayEmpty(flow))
          << "the card holds neither the old nor the new state: " << logon;
    }
  }

  // Where a fault strikes: a card pulled or reset strikes at every command (what a torn
  // write leaves depends on where it tears); the other faults at the first, the middle and
  // the last command, or at every command with VORNIK_FAULT_MATRIX_FULL=1 (the longer run).
  // With parts > 1 only the commands at part, part + parts, ...
  static std::vector<int> StrikePoints(Fault fault, int commands, int part, int parts) {
    std::vector<int> all;
    for (int at = 1 + part; at <= commands; at += parts) all.push_back(at);
    const char* full = std::getenv("VORNIK_FAULT_MATRIX_FULL");
    if ((full != nullptr && std::strcmp(full, "1") == 0) || fault == Fault::kCardPulled ||
        fault == Fault::kCardReset || all.size() <= 3) {
      return all;
    }
    return {all.front(), all[all.size() / 2], all.back()};
  }

  // The cases of flow; with parts > 1 only the commands at part, part + parts, ... (a long
  // flow is split over several tests).
  void RunFlow(Flow flow, int part = 0, int parts = 1) {
    const Reference ref = Measure(flow);
    ASSERT_GT(ref.commands, 0) << Name(flow);
    for (Fault fault : {Fault::kReaderUnplugged, Fault::kReaderUnavailable, Fault::kCardPulled,
                        Fault::kCardReset, Fault::kNoService, Fault::kCancelled, Fault::kTimeout,
                        Fault::kNoStatusWord, Fault::kCutShort, Fault::kOversized,
                        Fault::kBadCryptogram}) {
      if (fault == Fault::kBadCryptogram && GetParam() != "desfire") continue;  // no cryptogram
      for (int at : StrikePoints(fault, ref.commands, part, parts)) {
        RunCase(flow, fault, at, ref);
        if (HasFatalFailure()) return;
      }
    }
    if (part == 0) RunCase(flow, Fault::kReinsertedAtPrompt, 0, ref);
  }
};

// The table's rows by flow, so that each test program run stays short.
TEST_P(FaultMatrix, Logon) { RunFlow(Flow::kLogon); }
TEST_P(FaultMatrix, Unlock) { RunFlow(Flow::kUnlock); }
TEST_P(FaultMatrix, CredentialPrompt) { RunFlow(Flow::kCredUi); }
TEST_P(FaultMatrix, Enrollment) { RunFlow(Flow::kEnrollment); }
TEST_P(FaultMatrix, ChangePin) { RunFlow(Flow::kChangePin); }
TEST_P(FaultMatrix, ResetLink) { RunFlow(Flow::kResetLink); }
TEST_P(FaultMatrix, PasswordChangeOddCommands) { RunFlow(Flow::kPasswordChange, 0, 2); }
TEST_P(FaultMatrix, PasswordChangeEvenCommands) { RunFlow(Flow::kPasswordChange, 1, 2); }

INSTANTIATE_TEST_SUITE_P(Families, FaultMatrix,
                         ::testing::Values("sicrypt", "mifare", "desfire", "qvba"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
