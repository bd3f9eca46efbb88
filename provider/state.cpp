// The process-wide state of the provider and the card section.
#include "provider/state.h"

#include <cstring>
#include <deque>
#include <new>

#include "card/desfire_card.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/sicrypt_card.h"
#include "platform/reader.h"

namespace vornik {

std::atomic<bool> g_bCardDetected{false};
std::atomic<bool> g_bChangePIN{false};
std::atomic<bool> g_bOfferReset{false};
std::atomic<bool> g_bChangePwd{false};
std::atomic<bool> g_bPendingChange{false};
std::atomic<bool> g_bCardTrouble{false};
std::atomic<CSmartCard*> g_pCurrentCard{nullptr};
std::atomic<CSampleProvider*> g_pProvider{nullptr};
std::atomic<bool> g_bSequenceOpen{false};

namespace {

// The reader context first, so that it outlives the card objects that point to it.
struct Statics {
  CReader reader;
  CSicryptCard sicrypt{&reader};
  CMifareCard mifare{&reader};
  CDESfireCard desfire{&reader};
  CQVBACard qvba{&reader};
};

Statics& TheStatics() {
  static Statics statics;
  return statics;
}

std::recursive_mutex& SectionLock() {
  static std::recursive_mutex lock;
  return lock;
}

thread_local int t_depth = 0;
thread_local std::deque<std::function<void()>>* t_deferred = nullptr;

constexpr DWORD kDefaultStartWaitMs = 5000;
constexpr DWORD kMaxStartWaitMs = 60000;

}  // namespace

CReader& Reader() { return TheStatics().reader; }

void StartWatch() { Reader().StartWatchThread(); }

void EndWatch() { Reader().EndWatchThread(); }

bool WatchThreadRunning() { return !Reader().WatchThreadEnded(); }

CSmartCard* CardObjectForType(BYTE cardType) {
  Statics& s = TheStatics();
  switch (cardType) {
    case 1:
      return &s.sicrypt;
    case 4:
      return &s.mifare;
    case 5:
      return &s.desfire;
    case 6:
      return &s.qvba;
    default:
      return nullptr;
  }
}

std::unique_ptr<CSmartCard> NewCardObjectForType(BYTE cardType) {
  CReader* reader = &Reader();
  switch (cardType) {
    case 1:
      return std::unique_ptr<CSmartCard>(new (std::nothrow) CSicryptCard(reader));
    case 4:
      return std::unique_ptr<CSmartCard>(new (std::nothrow) CMifareCard(reader));
    case 5:
      return std::unique_ptr<CSmartCard>(new (std::nothrow) CDESfireCard(reader));
    case 6:
      return std::unique_ptr<CSmartCard>(new (std::nothrow) CQVBACard(reader));
    default:
      return nullptr;
  }
}

DWORD StartEventWaitMs() {
  DWORD type = 0;
  DWORD value = 0;
  DWORD length = sizeof value;
  if (!Reader().ReadFromRegEx(kConfigKey, &type, reinterpret_cast<BYTE*>(&value), &length,
                              L"StartWaitMs", false) ||
      length != sizeof value) {
    return kDefaultStartWaitMs;
  }
  return value > kMaxStartWaitMs ? kMaxStartWaitMs : value;
}

CardSection::CardSection() {
  SectionLock().lock();
  ++t_depth;
}

CardSection::~CardSection() {
  --t_depth;
  const bool outermost = t_depth == 0;
  SectionLock().unlock();
  if (!outermost || t_deferred == nullptr) return;
  // Run what the section queued, outside the lock. An action may open a section of its
  // own and queue more; those run here too, in order.
  std::deque<std::function<void()>>* queue = t_deferred;
  t_deferred = nullptr;
  while (!queue->empty()) {
    std::function<void()> action = std::move(queue->front());
    queue->pop_front();
    action();
    if (t_deferred != nullptr) {  // queued by a nested section that has ended meanwhile
      for (auto& a : *t_deferred) queue->push_back(std::move(a));
      delete t_deferred;
      t_deferred = nullptr;
    }
  }
  delete queue;
}

void CardSection::Defer(std::function<void()> action) {
  if (t_depth == 0) {
    action();
    return;
  }
  if (t_deferred == nullptr) t_deferred = new std::deque<std::function<void()>>();
  t_deferred->push_back(std::move(action));
}

bool CardSection::Held() { return t_depth > 0; }

}  // namespace vornik
