// The reader status thread and the card watch thread while cards come and go: connects,
// disconnects, starts, stops and destructions race insertions and removals. Nothing may
// race (ThreadSanitizer), hang or stay behind: after the objects are gone no call is
// blocked, no context is open and no thread had to be left detached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cardlib/cards/smart_card.h"
#include "cardlib/reader/reader.h"
#include "cardlib/reader/tests/brisco_test_support.h"

namespace brisco_test {
namespace {

using brisco::CReader;
using brisco::CSmartCard;

constexpr const wchar_t* kReader = L"Sim Reader 0";

class BriscoConcurrency : public SimPcsc {
 protected:
  void SetUp() override {
    SimPcsc::SetUp();
    ASSERT_TRUE(rm.AddReader(kReader));
  }

  // Inserts and removes a card in kReader until stopped.
  void StartRacer() {
    racer_ = std::thread([this] {
      std::mt19937 rng(7);
      while (!stop_) {
        auto card = std::make_shared<sim::ScriptedCard>(kSicryptAtr, std::vector<sim::ScriptStep>{});
        card->SetFailureAnswer(sim::Hex("90 00"));
        rm.InsertCard(kReader, card);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        rm.RemoveCard(kReader);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
      }
    });
  }

  void StopRacerAndCheck() {
    stop_ = true;
    racer_.join();
    EXPECT_EQ(rm.BlockedCalls(), 0u);
    EXPECT_EQ(rm.ContextCount(), 0u);
    EXPECT_EQ(rm.HandleCount(), 0u);
    EXPECT_EQ(Output().find(L"did not end"), std::wstring::npos) << "a thread was left detached";
  }

  std::atomic<bool> stop_{false};
  std::thread racer_;
};

TEST_F(BriscoConcurrency, WatchThreadsRaceInsertionsRemovalsDisconnectsAndDestruction) {
  StartRacer();
  // Several client threads, each with its own card objects on the one reader.
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 40; ++i) {
        CSmartCard card;
        if (card.ConnectCard(kReader, 0)) {
          BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
          card.Transmit(command, sizeof(command), card.ucResponse, &card.iResponseLen);
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
          const bool present = card.m_bCardPresent;  // read while the watch writes it
          (void)present;
          if (rng() % 2 == 0) card.DisConnectCard();
          if (rng() % 3 == 0) card.ConnectCard(0);  // reconnect: one watch at a time
        }
        // Destruction, connected or not.
      }
    });
  }
  for (auto& c : clients) c.join();
  StopRacerAndCheck();
}

TEST_F(BriscoConcurrency, StatusThreadsRaceInsertionsRemovalsKillsAndDestruction) {
  StartRacer();
  std::mt19937 rng(3);
  for (int i = 0; i < 60; ++i) {
    CReader reader;
    ASSERT_EQ(reader.ListReaders(), 1);
    reader.m_iSelectedReader = 0;
    ASSERT_TRUE(reader.StartThreadCardStatus());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    const bool present = reader.m_bCardPresent;
    (void)present;
    WaitForSingleObject(reader.m_hCardInserted, 0);
    if (rng() % 2 == 0) {
      reader.KillThreadCardStatus();
      EXPECT_EQ(ExitCodeAfterEnd(reader.m_hStatusThread), 1u);
      if (rng() % 2 == 0) {
        ASSERT_TRUE(reader.StartThreadCardStatus());  // a fresh thread after a stop
      }
    }
    if (rng() % 3 == 0) {
      CReader copy(reader);  // a copy with its own context, destroyed at once
    }
  }
  StopRacerAndCheck();
}

}  // namespace
}  // namespace brisco_test
