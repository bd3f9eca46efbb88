// The process-wide state that the provider, the tiles and the reader watch thread share:
// the flags that choose the offered tile, the current card object, the provider
// back-pointer, the static reader context and card objects, and the one lock that
// serialises the card-status handler against the tiles' card operations.
//
// The card section. Every operation that talks to the card objects or moves the flags runs
// inside a CardSection (a recursive lock: the tiles call the handler from inside their own
// section). The one exception is the card-status handler's detection: it asks the card
// through card objects of its own, outside the section, and binds the static object in the
// section afterwards, so that the logon user interface never waits for the watch thread's
// card commands. Calls back into the logon user interface (CredentialsChanged, SetFieldString)
// and waits for the watch thread are never made while the lock is held: inside a section
// they are queued with Defer() and run, in order, when the outermost section of the thread
// ends, after the lock is released. A host that calls back into the provider at once from
// such a call therefore cannot deadlock against the watch thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "os/com.h"
#include "base/wintypes.h"

namespace vornik {

class CSampleProvider;
class CSmartCard;
class CReader;

// Tile-choice flags (see CSampleProvider). Atomics: the watch thread reads and clears some
// of them outside a section (the card-detected flag on a removal).
extern std::atomic<bool> g_bCardDetected;
extern std::atomic<bool> g_bChangePIN;
extern std::atomic<bool> g_bOfferReset;
extern std::atomic<bool> g_bChangePwd;
extern std::atomic<bool> g_bPendingChange;
// A card is in the reader but did not answer its detection (after the tries): the message
// tile says "Communication error!" instead of asking for a card.
extern std::atomic<bool> g_bCardTrouble;
// g_bEmptyCard is the card layer's (card/smart_card.h).

// The card object of the family detected last (one of the four static ones), or null.
extern std::atomic<CSmartCard*> g_pCurrentCard;
// The provider on which the PIN logon and change-password tiles call the handler.
extern std::atomic<CSampleProvider*> g_pProvider;

// The one reader context of the DLL.
CReader& Reader();
// The static card objects, one per logon family of card/families.h, by card type (1
// SICRYPT, 4 MIFARE, 5 DESfire, 6 QVBA); null for any other type.
CSmartCard* CardObjectForType(BYTE cardType);
// A new card object of the family of cardType (same numbers), on this reader context, for
// a detection that talks to the card without touching the static objects; null for any
// other type and when there is no memory.
std::unique_ptr<CSmartCard> NewCardObjectForType(BYTE cardType);

// The watch thread: StartWatch() starts it (or keeps the running one); EndWatch() ends it
// (bounded). WatchThreadRunning() is true until the thread has really returned, also after
// an EndWatch() that gave up waiting for it.
void StartWatch();
void EndWatch();
bool WatchThreadRunning();

// A PIN logon tile handed a credential out and the card's session has not been reset
// since (EndCardSequence clears it).
extern std::atomic<bool> g_bSequenceOpen;

// How long SetUsageScenario and ReportResult wait for the watch thread's first scan
// (registry value "StartWaitMs", DWORD, under the configuration key; default 5000 ms, at
// most 60000): an addition to the configuration, so that no call of the logon user
// interface waits without bound for a thread that never signals.
DWORD StartEventWaitMs();

class CardSection {
 public:
  CardSection();
  ~CardSection();
  CardSection(const CardSection&) = delete;
  CardSection& operator=(const CardSection&) = delete;

  // Runs action after the outermost section of this thread has ended (at once when this
  // thread holds none). Actions never throw; one that is queued while the queue runs
  // goes to the end of it.
  static void Defer(std::function<void()> action);
  // True when this thread is inside a section.
  static bool Held();
};

}  // namespace vornik
