// A small stand-in for the logon user interface: it implements the two events interfaces,
// gets the class factory from DllGetClassObject and drives the provider and its tiles as
// Windows does. ProviderEnv is the process-wide set-up behind it: one in-process PC/SC
// resource manager with one reader for the whole program (the DLL's reader context lives
// as long as the process), a registry hive and data-protection keys of the program's own,
// and the log on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card/smart_card.h"
#include "os/codepage.h"
#include "os/com.h"
#include "os/credprov.h"
#include "os/lsa.h"
#include "os/pcsc.h"
#include "os/protect.h"
#include "os/registry.h"
#include "os/tests/test_support.h"
#include "platform/log.h"
#include "platform/reader.h"
#include "provider/dll.h"
#include "provider/state.h"
#include "sim/card.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"
#include "sim/tests/sicrypt_probe.h"
#include "tiles/fields.h"

namespace host {

inline const wchar_t kReader[] = L"Host Reader 00 00";
inline const wchar_t kConfig[] = L"SOFTWARE\\Quorvane\\Logon";

// The PIN each emulator is personalised with by default.
inline std::wstring DefaultPin(const std::string& family) {
  return family == "mifare" ? L"123456" : L"12345678";
}

class ProviderEnv {
 public:
  static ProviderEnv& Get() {
    static ProviderEnv* env = new ProviderEnv();  // lives to the end of the program
    return *env;
  }
  sim::ResourceManager& Rm() { return rm_; }

  void SetValue(const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    ASSERT_EQ(os::Registry().RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfig, 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &key, nullptr),
              0);
    ASSERT_EQ(os::Registry().RegSetValueExW(key, name, 0, type, data.data(),
                                            static_cast<DWORD>(data.size())),
              0);
    os::Registry().RegCloseKey(key);
  }
  bool GetValue(const wchar_t* name, std::vector<BYTE>& data) {
    HKEY key = nullptr;
    if (os::Registry().RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfig, 0, KEY_READ, &key) != 0)
      return false;
    DWORD size = 0;
    DWORD type = 0;
    LONG rc = os::Registry().RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    data.assign(size, 0);
    if (rc == 0) rc = os::Registry().RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    os::Registry().RegCloseKey(key);
    return rc == 0;
  }
  // The settings every test starts from: the family paths, the log on, no reset offer.
  void Defaults(bool offerReset) {
    SetValue(L"SICRYPT", REG_BINARY, {0x50, 0x00, 0x50, 0x01});
    SetValue(L"MIFARE", REG_BINARY, {0x00, 0x04});
    SetValue(L"DESfire", REG_BINARY, {0x4C, 0x4F, 0x47});
    SetValue(L"JCOP", REG_BINARY, {});
    SetValue(L"Debug", REG_BINARY, {1});
    SetValue(L"OfferReset", REG_BINARY, {static_cast<BYTE>(offerReset ? 1 : 0)});
    SetValue(L"StartWaitMs", REG_DWORD, {0xB8, 0x0B, 0, 0});  // 3000 ms
    SetValue(L"AutoPIN", REG_BINARY, {});  // empty: no automatic PIN
  }
  std::string LogText() const {
    std::string text;
    FILE* f = std::fopen((root_.path() / "outfile.txt").c_str(), "rb");
    if (f == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }
  void ClearLog() { std::filesystem::remove(root_.path() / "outfile.txt"); }

 private:
  ProviderEnv()
      : root_("provider"),
        systemRoot_("VORNIK_SYSTEM_ROOT", root_.path().c_str()),
        registry_(os::MakeHiveRegistry(os::HiveRegistryOptions{root_.path().string(),
                                                               std::chrono::milliseconds(5000)})),
        protection_((root_.path() / "protect").string(), static_cast<uint32_t>(::geteuid())) {
    os::SetRegistry(registry_.get());
    os::SetProtection(&protection_);
    os::SetPcsc(&rm_);
    rm_.AddReader(kReader);
  }

  os_test::TempDir root_;
  os_test::ScopedEnv systemRoot_;
  std::unique_ptr<os::RegistryApi> registry_;
  os::KeyFileProtection protection_;
  sim::ResourceManager rm_;
};

// Waits until done() holds, at most 10 s.
inline bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The logon user interface's side: both sinks, with what it was told.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Host : public ICredentialProviderEvents, public ICredentialProviderCredentialEvents {
 public:
  // IUnknown (one object, two interfaces; the test owns it on the stack). References are
  // counted on the thread that made the host only, as the logon user interface's objects.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    if (std::this_thread::get_id() != thread_) refOnOtherThread_ = true;
    return static_cast<ULONG>(++refs_);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    if (std::this_thread::get_id() != thread_) refOnOtherThread_ = true;
    return static_cast<ULONG>(--refs_);
  }

  // ICredentialProviderEvents
  HRESULT STDMETHODCALLTYPE CredentialsChanged(UINT_PTR context) override {
    if (refs_ <= 0) calledReleased_ = true;
    ++changes_;
    lastContext_ = context;
    if (onChanged) onChanged();
    return S_OK;
  }

  // ICredentialProviderCredentialEvents
  HRESULT STDMETHODCALLTYPE SetFieldState(ICredentialProviderCredential*, DWORD,
                                          CREDENTIAL_PROVIDER_FIELD_STATE) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetFieldInteractiveState(ICredentialProviderCredential*, DWORD,
                                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFieldString(ICredentialProviderCredential* tile, DWORD id,
                                           LPCWSTR text) override {
    std::lock_guard<std::mutex> lock(m_);
    shown_[id] = text == nullptr ? L"" : text;
    if (onShown) onShown(tile, id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFieldCheckbox(ICredentialProviderCredential*, DWORD, BOOL,
                                             LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetFieldBitmap(ICredentialProviderCredential*, DWORD, HBITMAP) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD,
                                                         DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD,
                                                    DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD,
                                                    LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnCreatingWindow(HWND* window) override {
    if (window != nullptr) *window = nullptr;
    return S_OK;
  }

  ICredentialProviderEvents* ProviderSink() { return this; }
  ICredentialProviderCredentialEvents* TileSink() { return this; }

  int Changes() const { return changes_; }
  UINT_PTR LastContext() const { return lastContext_; }
  std::wstring Shown(DWORD id) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = shown_.find(id);
    return it == shown_.end() ? L"<never>" : it->second;
  }
  void ClearShown() {
    std::lock_guard<std::mutex> lock(m_);
    shown_.clear();
  }
  int Refs() const { return refs_; }
  // A reference counted on another thread; a call that came after the last reference went.
  bool RefOnOtherThread() const { return refOnOtherThread_; }
  bool CalledReleased() const { return calledReleased_; }

  std::function<void()> onChanged;
  std::function<void(ICredentialProviderCredential*, DWORD)> onShown;

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
  std::atomic<int> refs_{0};
  std::atomic<bool> refOnOtherThread_{false};
  std::atomic<bool> calledReleased_{false};
  std::atomic<int> changes_{0};
  std::atomic<UINT_PTR> lastContext_{0};
  std::mutex m_;
  std::map<DWORD, std::wstring> shown_;
};
#pragma GCC diagnostic pop

// A thread held at a known point until the test lets it go: Hold() runs on the held
// thread, Entered() waits (at most 10 s) until one is held, Open() lets every one go.
class Gate {
 public:
  void Hold() {
    std::unique_lock<std::mutex> lock(m_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool Entered() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

// Holds the first call of `call` that a thread other than this one makes from now on
// (after letting `skip` such calls pass), until Open() (or the end of this object, which
// also removes the hook).
class HeldCall {
 public:
  explicit HeldCall(sim::Call call, int skip = 0) : call_(call), state_(std::make_shared<State>()) {
    const std::thread::id self = std::this_thread::get_id();
    std::shared_ptr<State> state = state_;
    state->skip = skip;
    ProviderEnv::Get().Rm().SetCallHook(call_, [state, self] {
      if (std::this_thread::get_id() == self || state->skip.fetch_sub(1) > 0) return;
      if (!state->taken.exchange(true)) state->gate.Hold();
    });
  }
  ~HeldCall() {
    state_->gate.Open();
    ProviderEnv::Get().Rm().SetCallHook(call_, nullptr);
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
  // Waits (at most 10 s) until a thread is held.
  bool Entered() { return state_->gate.Entered(); }
  void Open() { state_->gate.Open(); }

 private:
  struct State {
    std::atomic<int> skip{0};
    std::atomic<bool> taken{false};
    Gate gate;
  };
  sim::Call call_;
  std::shared_ptr<State> state_;
};

// The SICRYPT credential file read by another client without the PIN (69 82 unverified).
inline WORD ReadWithoutPin() { return simtest::ReadSicryptRecordWithoutPin(os::Pcsc(), kReader); }

inline IClassFactory* Factory() {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(DllGetClassObject(vornik::CLSID_CSample, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)),
            S_OK);
  return factory;
}

inline ICredentialProvider* CreateProvider() {
  IClassFactory* factory = Factory();
  ICredentialProvider* provider = nullptr;
  if (factory == nullptr) return nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProvider,
                                    reinterpret_cast<void**>(&provider)),
            S_OK);
  factory->Release();
  return provider;
}

inline std::wstring StringValue(ICredentialProviderCredential* tile, DWORD id) {
  LPWSTR text = nullptr;
  if (FAILED(tile->GetStringValue(id, &text)) || text == nullptr) return L"<error>";
  std::wstring out = text;
  CoTaskMemFree(text);
  return out;
}

inline DWORD DescriptorCount(ICredentialProvider* provider) {
  DWORD count = 0;
  EXPECT_EQ(provider->GetFieldDescriptorCount(&count), S_OK);
  return count;
}

// The label of descriptor 0 of the described tile: tells which tile is described.
inline std::wstring FirstLabel(ICredentialProvider* provider) {
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
  if (FAILED(provider->GetFieldDescriptorAt(0, &d)) || d == nullptr) return L"<error>";
  std::wstring label = d->pszLabel == nullptr ? L"" : d->pszLabel;
  CoTaskMemFree(d->pszLabel);
  CoTaskMemFree(d);
  return label;
}

// One UNICODE_STRING of a packed buffer (64-bit layout): Length, MaximumLength at at,
// the offset at at + 8.
inline std::wstring PackedString(const BYTE* buffer, DWORD size, size_t at) {
  const size_t length = buffer[at] | buffer[at + 1] << 8;
  const size_t max = buffer[at + 2] | buffer[at + 3] << 8;
  size_t offset = 0;
  for (int i = 0; i < 8; ++i) offset |= static_cast<size_t>(buffer[at + 8 + i]) << (8 * i);
  EXPECT_EQ(length, max);
  EXPECT_LE(offset + length, size);
  if (offset + length > size) return L"<out of bounds>";
  return os::DecodeUtf16Le(buffer + offset, length);
}

// The password field of a logon buffer as the logon host reads it: a protected password
// (logon and unlock) is unprotected first, as the Local Security Authority does.
inline std::wstring PackedPassword(const BYTE* buffer, DWORD size, size_t at) {
  std::wstring text = PackedString(buffer, size, at);
  CRED_PROTECTION_TYPE type = CredUnprotected;
  if (!CredIsProtectedW(text.data(), &type) || type == CredUnprotected) return text;
  std::wstring plain(text.size() + 1, L'\0');
  DWORD chars = static_cast<DWORD>(plain.size());
  EXPECT_TRUE(CredUnprotectW(FALSE, text.data(), static_cast<DWORD>(text.size() + 1), plain.data(),
                             &chars));
  plain.resize(wcsnlen(plain.c_str(), plain.size()));
  return plain;
}

inline uint32_t Le32(const BYTE* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace host
