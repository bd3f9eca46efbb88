#include "apps/logonui/events.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace logonui {

std::string CurrentThreadName() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

void ThreadChecker::Check(const char* object, const char* call) {
  if (OnUiThread()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::string(object) + "::" + call + " called on thread " +
                    CurrentThreadName() + ", not on the user-interface thread");
}

void ThreadChecker::Record(std::string fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

std::vector<std::string> ThreadChecker::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

#ifndef _WIN32
// (Windows: tests/wine/host_win.cpp.)
Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::Signal() {
  const uint64_t one = 1;
  // Cannot fail short of a counter at its maximum, which is as signalled as it gets.
  if (::write(fd_, &one, sizeof one) < 0) return;
}

void Wakeup::SignalChanged() {
  changed_ = true;
  Signal();
}

bool Wakeup::TakeChanged() { return changed_.exchange(false); }

void Wakeup::Drain() {
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) > 0) {
  }
}

bool Wakeup::WaitFor(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 1 << 30));
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  Drain();
  return true;
}
#endif

// ---- ProviderEvents

HRESULT ProviderEvents::QueryInterface(REFIID riid, void** ppv) {
  checker_.Check("ICredentialProviderEvents", "QueryInterface");
  if (ppv == nullptr) return E_INVALIDARG;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderEvents)) {
    *ppv = static_cast<ICredentialProviderEvents*>(this);
    ++refs_;
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG ProviderEvents::AddRef() {
  checker_.Check("ICredentialProviderEvents", "AddRef");
  return static_cast<ULONG>(++refs_);
}

ULONG ProviderEvents::Release() {
  checker_.Check("ICredentialProviderEvents", "Release");
  // The host owns the object; the count only shows leaks and extra releases.
  return static_cast<ULONG>(--refs_);
}

HRESULT ProviderEvents::CredentialsChanged(UINT_PTR upAdviseContext) {
  if (!checker_.OnUiThread()) checker_.NoteForeignNotification();
  if (refs_ <= 1) {
    checker_.Record("ICredentialProviderEvents::CredentialsChanged called on thread " +
                    CurrentThreadName() + " by a caller that holds no reference to it");
  } else if (upAdviseContext != expectedContext) {
    ++wrongContext;
    checker_.Record("ICredentialProviderEvents::CredentialsChanged with advise context " +
                    std::to_string(upAdviseContext) + ", not " +
                    std::to_string(expectedContext.load()));
  }
  ++notifications;
  wakeup_.SignalChanged();
  return S_OK;
}

// ---- CredentialEvents

bool CredentialEvents::Accept(ICredentialProviderCredential* pcpc, const char* call) {
  checker_.Check("ICredentialProviderCredentialEvents", call);
  return pcpc != nullptr && pcpc == current;
}

HRESULT CredentialEvents::QueryInterface(REFIID riid, void** ppv) {
  checker_.Check("ICredentialProviderCredentialEvents", "QueryInterface");
  if (ppv == nullptr) return E_INVALIDARG;
  if (IsEqualIID(riid, IID_IUnknown) ||
      IsEqualIID(riid, IID_ICredentialProviderCredentialEvents)) {
    *ppv = static_cast<ICredentialProviderCredentialEvents*>(this);
    ++refs_;
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CredentialEvents::AddRef() {
  checker_.Check("ICredentialProviderCredentialEvents", "AddRef");
  return static_cast<ULONG>(++refs_);
}

ULONG CredentialEvents::Release() {
  checker_.Check("ICredentialProviderCredentialEvents", "Release");
  return static_cast<ULONG>(--refs_);
}

HRESULT CredentialEvents::SetFieldState(ICredentialProviderCredential* pcpc, DWORD id,
                                        CREDENTIAL_PROVIDER_FIELD_STATE cpfs) {
  if (!Accept(pcpc, "SetFieldState")) return E_INVALIDARG;
  if (handler_.fieldState) handler_.fieldState(id, cpfs);
  return S_OK;
}

HRESULT CredentialEvents::SetFieldInteractiveState(
    ICredentialProviderCredential* pcpc, DWORD id,
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis) {
  if (!Accept(pcpc, "SetFieldInteractiveState")) return E_INVALIDARG;
  if (handler_.fieldInteractive) handler_.fieldInteractive(id, cpfis);
  return S_OK;
}

HRESULT CredentialEvents::SetFieldString(ICredentialProviderCredential* pcpc, DWORD id,
                                         LPCWSTR psz) {
  if (!Accept(pcpc, "SetFieldString")) return E_INVALIDARG;
  if (handler_.fieldString) handler_.fieldString(id, psz);
  return S_OK;
}

HRESULT CredentialEvents::SetFieldCheckbox(ICredentialProviderCredential* pcpc, DWORD id,
                                           BOOL bChecked, LPCWSTR pszLabel) {
  if (!Accept(pcpc, "SetFieldCheckbox")) return E_INVALIDARG;
  if (handler_.fieldCheckbox) handler_.fieldCheckbox(id, bChecked, pszLabel);
  return S_OK;
}

HRESULT CredentialEvents::SetFieldBitmap(ICredentialProviderCredential* pcpc, DWORD id,
                                         HBITMAP hbmp) {
  if (!Accept(pcpc, "SetFieldBitmap")) return E_INVALIDARG;
  if (handler_.fieldBitmap) handler_.fieldBitmap(id, hbmp);
  return S_OK;
}

HRESULT CredentialEvents::SetFieldComboBoxSelectedItem(ICredentialProviderCredential* pcpc,
                                                       DWORD, DWORD) {
  return Accept(pcpc, "SetFieldComboBoxSelectedItem") ? S_OK : E_INVALIDARG;
}

HRESULT CredentialEvents::DeleteFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD,
                                                  DWORD) {
  return Accept(pcpc, "DeleteFieldComboBoxItem") ? S_OK : E_INVALIDARG;
}

HRESULT CredentialEvents::AppendFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD,
                                                  LPCWSTR) {
  return Accept(pcpc, "AppendFieldComboBoxItem") ? S_OK : E_INVALIDARG;
}

HRESULT CredentialEvents::SetFieldSubmitButton(ICredentialProviderCredential* pcpc, DWORD,
                                               DWORD) {
  return Accept(pcpc, "SetFieldSubmitButton") ? S_OK : E_INVALIDARG;
}

HRESULT CredentialEvents::OnCreatingWindow(HWND* phwndOwner) {
  checker_.Check("ICredentialProviderCredentialEvents", "OnCreatingWindow");
  if (phwndOwner == nullptr) return E_INVALIDARG;
  // The terminal has no window; a fixed non-null handle stands for the logon window.
  *phwndOwner = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10010));
  return S_OK;
}

}  // namespace logonui
