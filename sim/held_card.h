// A card that is slow to answer, on the test's word: it wraps another card and, once told
// to, holds the answer to a command until the test lets it go. The caller's SCardTransmit
// blocks meanwhile as it does with a real card that takes its time (the resource manager
// gives the reader to one command at a time, so other commands to the card wait behind
// it; calls that need no answer from the card do not).
//
//   auto card = std::make_shared<sim::HeldCard>(sim::MakeCard("sicrypt"));
//   card->HoldNext();            // the next command's answer waits
//   ... insert the card, let the code under test send its first command ...
//   ASSERT_TRUE(card->WaitHeld());
//   ... what must not wait for the card ...
//   card->Release();             // the held answer, and every later one, goes out
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "sim/card.h"

namespace sim {

class HeldCard : public Card {
 public:
  explicit HeldCard(std::shared_ptr<Card> inner);
  explicit HeldCard(std::unique_ptr<Card> inner);
  ~HeldCard() override;

  // The answer to the next command (after `skip` commands that pass) is held until
  // Release(). A hold already armed or in force is replaced.
  void HoldNext(int skip = 0);
  // Waits until a command is held (at most `limit`); true when one is.
  bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True while a command's answer is held back.
  bool Holding() const;
  // Lets the held answer go and disarms the hold; later commands are answered at once.
  void Release();
  // Commands answered so far (a held one counts once it is answered).
  int Answered() const;

  // sim::Card
  Bytes Atr() const override;
  Bytes Transmit(const Bytes& apdu) override;
  void Reset() override;
  bool Mute() const override;
  Bytes SaveState() const override;
  bool LoadState(const Bytes& state) override;

 private:
  std::shared_ptr<Card> inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int skip_ = 0;
  bool holding_ = false;
  bool released_ = false;
  int answered_ = 0;
};

}  // namespace sim
