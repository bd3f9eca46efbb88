// The card whose answers the test holds back.
#include "sim/held_card.h"

#include <utility>

namespace sim {

HeldCard::HeldCard(std::shared_ptr<Card> inner) : inner_(std::move(inner)) {}

HeldCard::HeldCard(std::unique_ptr<Card> inner) : inner_(std::move(inner)) {}

HeldCard::~HeldCard() = default;

void HeldCard::HoldNext(int skip) {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = true;
  skip_ = skip < 0 ? 0 : skip;
  released_ = false;
}

bool HeldCard::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return holding_; });
}

bool HeldCard::Holding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return holding_;
}

void HeldCard::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = false;
  released_ = true;
  cv_.notify_all();
}

int HeldCard::Answered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answered_;
}

Bytes HeldCard::Atr() const { return inner_ == nullptr ? Bytes{} : inner_->Atr(); }

Bytes HeldCard::Transmit(const Bytes& apdu) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (armed_ && skip_ > 0) {
      --skip_;
    } else if (armed_) {
      armed_ = false;
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      holding_ = false;
    }
  }
  Bytes answer = inner_ == nullptr ? Bytes{} : inner_->Transmit(apdu);
  std::lock_guard<std::mutex> lock(mu_);
  ++answered_;
  return answer;
}

void HeldCard::Reset() {
  if (inner_ != nullptr) inner_->Reset();
}

bool HeldCard::Mute() const { return inner_ != nullptr && inner_->Mute(); }

Bytes HeldCard::SaveState() const { return inner_ == nullptr ? Bytes{} : inner_->SaveState(); }

bool HeldCard::LoadState(const Bytes& state) {
  return inner_ == nullptr ? state.empty() : inner_->LoadState(state);
}

}  // namespace sim
