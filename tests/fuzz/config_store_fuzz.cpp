// The configuration store reading registry values of any type and any bytes: each value
// the provider and tiles read ("Debug", "OfferReset", "AutoPIN", the family path values,
// "User", "Domain", a per-card PIN value) present or missing, into buffers of exactly the
// size the callers give. A read never writes past its buffer and never reports more bytes
// than the buffer holds; a refused value is an error, not a crash.
#include <cstdint>
#include <cstdio>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

#include "platform/config_store.h"
#include "tests/fuzz/card_env.h"

namespace {

const wchar_t kKey[] = L"SOFTWARE\\Quorvane\\Logon";
const wchar_t* const kValues[] = {L"Debug",  L"OfferReset", L"AutoPIN", L"SICRYPT", L"PROTOS",
                                  L"idCOS",  L"MIFARE",     L"DESfire", L"JCOP",    L"User",
                                  L"Domain", L"StartWaitMs", L"0102030405060708"};

void Check(bool ok, DWORD length, size_t capacity, const char* what) {
  if (ok && length > capacity) {
    std::fprintf(stderr, "%s: %u bytes reported for a buffer of %zu\n", what,
                 static_cast<unsigned>(length), capacity);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcard::TheEnv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcard::Env& env = fuzzcard::TheEnv();
  auto& registry = static_cast<fuzzcard::MemoryRegistry&>(os::Registry());
  registry.Clear();
  FuzzedDataProvider in(data, size);
  for (const wchar_t* name : kValues) {
    if (!in.ConsumeBool()) continue;  // missing
    const DWORD type = in.ConsumeBool() ? in.ConsumeIntegral<DWORD>() : in.ConsumeIntegralInRange<DWORD>(0, 11);
    const std::vector<BYTE> bytes = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 300));
    registry.RegSetValueExW(HKEY_LOCAL_MACHINE, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
  }
  const std::vector<BYTE> atr = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 40));
  env.reader.SetLastATR(atr.data(), static_cast<int>(atr.size()));

  vornik::detail::ForgetLogSwitch();
  vornik::LoadLogSwitch(env.reader);
  vornik::SetLogSwitch(false);

  for (const wchar_t* name : kValues) {
    const size_t capacity = in.ConsumeIntegralInRange<size_t>(0, 300);
    std::vector<BYTE> buffer(capacity);
    DWORD length = static_cast<DWORD>(capacity);
    DWORD type = 0;
    const bool scrambled = in.ConsumeBool();
    const bool ok = env.reader.ReadFromRegEx(kKey, &type, capacity ? buffer.data() : nullptr, &length,
                                             name, scrambled);
    if (capacity > 0) Check(ok, length, capacity, "ReadFromRegEx");  // no buffer: a size query
  }
  for (int cardType = 0; cardType <= 7; ++cardType) {
    std::vector<BYTE> path(10);
    DWORD length = static_cast<DWORD>(path.size());
    Check(env.reader.GetTypePath(static_cast<BYTE>(cardType), path.data(), &length), length, path.size(), "GetTypePath");
  }
  for (int pass = 0; pass < 2; ++pass) {  // the second read finds what the first wrote back
    std::vector<BYTE> pin(10);
    DWORD length = static_cast<DWORD>(pin.size());
    Check(env.reader.GetAutoPIN(pin.data(), &length), length, pin.size(), "GetAutoPIN");
  }
  return 0;
}
