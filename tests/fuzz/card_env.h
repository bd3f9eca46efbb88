// The setting the card targets and the seed writer share: the in-process resource manager
// with one reader, a hive of their own with the families' path values, the reader context.
#pragma once

#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>
#include <memory>
#include <string>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include "os/pcsc.h"
#include "os/registry.h"
#include "platform/log.h"
#include "platform/reader.h"
#include "sim/desfire.h"
#include "sim/resource_manager.h"
#include "sim/sicrypt_card.h"

namespace fuzzcard {

inline const wchar_t kReader[] = L"Fuzz Reader 00 00";

// The configuration key held in memory: the card targets fuzz the card classes, not the
// hive (which has a target of its own), and a hive file per call would be most of the time.
class MemoryRegistry final : public os::RegistryApi {
 public:
  LSTATUS RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY out) override {
    *out = Key();
    return ERROR_SUCCESS;
  }
  LSTATUS RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES,
                          PHKEY out, LPDWORD disposition) override {
    *out = Key();
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  LSTATUS RegQueryValueExW(HKEY, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) override {
    auto it = values_.find(name ? name : L"");
    if (it == values_.end()) return ERROR_FILE_NOT_FOUND;
    if (type) *type = it->second.first;
    const auto& bytes = it->second.second;
    if (size == nullptr) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD have = *size;
    *size = static_cast<DWORD>(bytes.size());
    if (data == nullptr) return ERROR_SUCCESS;
    if (have < bytes.size()) return ERROR_MORE_DATA;
    std::copy(bytes.begin(), bytes.end(), data);
    return ERROR_SUCCESS;
  }
  LSTATUS RegSetValueExW(HKEY, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) override {
    values_[name ? name : L""] = {type, std::vector<BYTE>(data, data + size)};
    return ERROR_SUCCESS;
  }
  LSTATUS RegCloseKey(HKEY) override { return ERROR_SUCCESS; }
  void Clear() { values_.clear(); }
  LSTATUS RegConnectRegistryW(LPCWSTR, HKEY, PHKEY out) override {
    *out = HKEY_LOCAL_MACHINE;
    return ERROR_SUCCESS;
  }
  LSTATUS RegLoadAppKeyW(LPCWSTR, PHKEY, REGSAM, DWORD, DWORD) override { return ERROR_FILE_NOT_FOUND; }
  DWORD FormatMessageW(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*) override { return 0; }

 private:
  static HKEY Key() { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1000)); }
  std::map<std::wstring, std::pair<DWORD, std::vector<BYTE>>> values_;
};

inline std::filesystem::path MakeRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vornik-fuzz-card-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct Env {
  std::filesystem::path root = MakeRoot();
  std::unique_ptr<os::RegistryApi> registry;
  sim::ResourceManager rm;
  vornik::CReader reader;

  Env() {
    setenv("VORNIK_CARD_DATABASE", VORNIK_FUZZ_CARD_DATABASE, 1);
    setenv("VORNIK_SYSTEM_ROOT", root.c_str(), 1);
    registry = std::make_unique<MemoryRegistry>();
    os::SetRegistry(registry.get());
    os::SetPcsc(&rm);
    rm.AddReader(kReader);
    vornik::SetLogSwitch(false);
    HKEY key = nullptr;
    os::Registry().RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, nullptr, 0,
                                   KEY_WRITE, nullptr, &key, nullptr);
    const auto set = [&](const wchar_t* name, const sim::Bytes& v) {
      os::Registry().RegSetValueExW(key, name, 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size()));
    };
    set(L"SICRYPT", sim::kSicryptCredentialPath);
    set(L"MIFARE", {0x00, 0x04});
    set(L"DESfire", sim::DesfireCard::kDefaultAid);
    set(L"JCOP", {});
    os::Registry().RegCloseKey(key);
  }
};

// A card that lies: each answer is the emulator's own, or that answer with another status
// word, cut short, or replaced by bytes of the fuzzer's choosing.
class LyingCard : public sim::Card {
 public:
  LyingCard(std::shared_ptr<sim::Card> inner, FuzzedDataProvider& in) : inner_(std::move(inner)), in_(in) {}
  sim::Bytes Atr() const override { return inner_->Atr(); }
  void Reset() override { inner_->Reset(); }
  sim::Bytes Transmit(const sim::Bytes& apdu) override {
    sim::Bytes answer = inner_->Transmit(apdu);
    if (in_.remaining_bytes() == 0) return answer;
    switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:  // another status word
        if (answer.size() >= 2) answer.resize(answer.size() - 2);
        answer.push_back(in_.ConsumeIntegral<uint8_t>());
        answer.push_back(in_.ConsumeIntegral<uint8_t>());
        break;
      case 1:  // cut short
        answer.resize(in_.ConsumeIntegralInRange<size_t>(0, answer.size()));
        break;
      case 2: {  // any bytes, any length a reader can deliver
        answer = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 258));
        break;
      }
      default:  // the emulator's own answer
        break;
    }
    return answer;
  }

 private:
  std::shared_ptr<sim::Card> inner_;
  FuzzedDataProvider& in_;
};

inline Env& TheEnv() {
  static Env* env = [] {
    Env* e = new Env;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TheEnv().root, ec);
    });
    return e;
  }();
  return *env;
}

}  // namespace fuzzcard
