// Shared helpers of the resource-manager tests: small cards, a fixture with readers and
// calls that assert their own success.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/pcsc.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"

namespace simtest {

using sim::Bytes;

inline Bytes H(const std::string& hex) { return sim::Hex(hex); }

// T=1 contact card (the SICRYPT emulator's ATR), a T=0 card, a card offering T=0 then
// T=1, a card fixed to T=1 by TA2, and a MIFARE Classic 1K behind a PC/SC part 3 reader.
inline const Bytes kAtrT1 = H("3B 9C 96 81 31 FE 45 80 57 53 49 43 52 59 50 54 82 90 00 92");
inline const Bytes kAtrT0 = H("3B 02 14 50");
inline const Bytes kAtrT0T1 = H("3B 90 11 80 01 00");
inline const Bytes kAtrSpecificT1 = H("3B 90 11 90 01 01 11");
inline const Bytes kAtrMifare = H("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A");

// Answers every command with the command itself followed by 90 00, counts resets, and
// runs an optional hook inside Transmit (with no lock of the manager held).
class EchoCard : public sim::Card {
 public:
  explicit EchoCard(Bytes atr = kAtrT1, bool mute = false) : atr_(std::move(atr)), mute_(mute) {}
  Bytes Atr() const override { return atr_; }
  Bytes Transmit(const Bytes& apdu) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      hook = hook_;
      ++transmits_;
    }
    if (hook) hook();
    Bytes out = apdu;
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  }
  void Reset() override { ++resets_; }
  bool Mute() const override { return mute_; }

  void SetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = std::move(hook);
  }
  int Resets() const { return resets_; }
  int Transmits() const {
    std::lock_guard<std::mutex> lk(mu_);
    return transmits_;
  }

 private:
  const Bytes atr_;
  const bool mute_;
  mutable std::mutex mu_;
  std::function<void()> hook_;
  int transmits_ = 0;
  std::atomic<int> resets_{0};
};

inline SCARD_READERSTATEW State(const wchar_t* reader, DWORD current = SCARD_STATE_UNAWARE) {
  SCARD_READERSTATEW rs{};
  rs.szReader = reader;
  rs.dwCurrentState = current;
  return rs;
}

inline DWORD Counter(DWORD state) { return state >> 16; }
inline DWORD Bits(DWORD state) { return state & 0xFFFF; }

// Waits (bounded) until `n` calls are blocked in the manager.
inline bool WaitBlocked(const sim::ResourceManager& rm, size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rm.BlockedCalls() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RmFixture : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kReader = L"Sim Reader 0";
  static constexpr const wchar_t* kReader2 = L"Sim Reader 1";

  void SetUp() override {
    ASSERT_TRUE(rm.AddReader(kReader));
    ASSERT_TRUE(rm.AddReader(kReader2));
    ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx),
              SCARD_S_SUCCESS);
  }

  std::shared_ptr<EchoCard> Insert(const wchar_t* reader = kReader, Bytes atr = kAtrT1,
                                   bool mute = false) {
    auto card = std::make_shared<EchoCard>(std::move(atr), mute);
    EXPECT_TRUE(rm.InsertCard(reader, card));
    return card;
  }

  SCARDHANDLE Connect(const wchar_t* reader = kReader, DWORD share = SCARD_SHARE_SHARED,
                      DWORD protocols = SCARD_PROTOCOL_Tx, SCARDCONTEXT context = 0) {
    SCARDHANDLE h = 0;
    DWORD active = 0;
    EXPECT_EQ(rm.SCardConnectW(context != 0 ? context : ctx, reader, share, protocols, &h,
                               &active),
              SCARD_S_SUCCESS);
    return h;
  }

  // One APDU with the handle's own protocol.
  LONG Send(SCARDHANDLE h, const Bytes& apdu, Bytes* response = nullptr) {
    DWORD protocol = 0;
    DWORD state = 0;
    DWORD atrLen = 0;
    DWORD namesLen = 0;
    LONG rv = rm.SCardStatusW(h, nullptr, &namesLen, &state, &protocol, nullptr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return rv;
    BYTE buf[300];
    DWORD len = sizeof(buf);
    rv = rm.SCardTransmit(h, os::PciFor(protocol), apdu.data(), static_cast<DWORD>(apdu.size()),
                          nullptr, buf, &len);
    if (rv == SCARD_S_SUCCESS && response != nullptr) response->assign(buf, buf + len);
    return rv;
  }

  // Transmit with the T=1 control block, without asking the status first.
  LONG SendT1(SCARDHANDLE h) {
    const BYTE apdu[] = {0x00, 0xA4, 0x04, 0x00};
    BYTE buf[64];
    DWORD len = sizeof(buf);
    return rm.SCardTransmit(h, os::PciT1(), apdu, sizeof(apdu), nullptr, buf, &len);
  }

  sim::ResourceManager rm;
  SCARDCONTEXT ctx = 0;
};

}  // namespace simtest
