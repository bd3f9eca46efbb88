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
  // IUnknown (one object, two interfaces; the test owns it on the stack)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs_); }

  // ICredentialProviderEvents
  HRESULT STDMETHODCALLTYPE CredentialsChanged(UINT_PTR context) override {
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

  std::function<void()> onChanged;
  std::function<void(ICredentialProviderCredential*, DWORD)> onShown;

 private:
  std::atomic<int> refs_{0};
  std::atomic<int> changes_{0};
  std::atomic<UINT_PTR> lastContext_{0};
  std::mutex m_;
  std::map<DWORD, std::wstring> shown_;
};
#pragma GCC diagnostic pop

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
