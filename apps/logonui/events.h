// The logon user interface's events objects, handed to the provider (Advise) and to each
// tile (Advise of the tile), with the thread check that the real logon screen needs:
//
// The host calls the provider, the filter and the tiles from its user-interface thread
// only. Windows accepts CredentialsChanged from any thread (the call only posts a message
// to that thread); every other call on these objects (AddRef, Release, QueryInterface,
// SetFieldString ...) must come from the user-interface thread. A call from another
// thread, including the Release of a sink by a provider or tile object that the DLL
// destroys off that thread, is recorded as a fault.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/credprov.h"

namespace logonui {

// The calling thread's id as text, for fault lines.
std::string CurrentThreadName();

class ThreadChecker {
 public:
  ThreadChecker() : ui_(std::this_thread::get_id()) {}
  // Makes the calling thread the user-interface thread.
  void Adopt() { ui_ = std::this_thread::get_id(); }
  bool OnUiThread() const { return std::this_thread::get_id() == ui_; }
  // Records a fault when the caller is not the user-interface thread.
  void Check(const char* object, const char* call);
  // Records a fault found on any thread.
  void Record(std::string fault);
  std::vector<std::string> Faults() const;
  // Counts CredentialsChanged calls that came from another thread (allowed).
  void NoteForeignNotification() { ++foreignNotifications_; }
  int ForeignNotifications() const { return foreignNotifications_; }

 private:
  std::thread::id ui_;
  mutable std::mutex mutex_;
  std::vector<std::string> faults_;
  std::atomic<int> foreignNotifications_{0};
};

// The user-interface thread's message queue, as far as the host needs one: CredentialsChanged
// posts to it from any thread (it never calls the host back and never waits), and the
// user-interface loop waits on Fd() beside the terminal (poll), then re-enumerates.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Wakes the loop without a CredentialsChanged.
  void Signal();
  // Posts a CredentialsChanged and wakes the loop.
  void SignalChanged();
  // True when a CredentialsChanged was pending (and clears it).
  bool TakeChanged();
  // Waits until signalled or until timeout passes; true when signalled (and clears it).
  bool WaitFor(std::chrono::milliseconds timeout);
  // Readable while signalled; Drain() clears it.
  int Fd() const { return fd_; }
  void Drain();

 private:
  std::atomic<bool> changed_{false};
  int fd_ = -1;  // an eventfd
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

class ProviderEvents final : public ICredentialProviderEvents {
 public:
  ProviderEvents(ThreadChecker& checker, Wakeup& wakeup) : checker_(checker), wakeup_(wakeup) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CredentialsChanged(UINT_PTR upAdviseContext) override;

  LONG References() const { return refs_; }
  // The advise context of the provider that holds this object. A CredentialsChanged with
  // another, or from a caller that holds no reference to the object (only the host's own
  // is left: before Advise, after the provider released it), is a fault.
  std::atomic<UINT_PTR> expectedContext{0};
  std::atomic<int> notifications{0};
  std::atomic<int> wrongContext{0};

 private:
  ThreadChecker& checker_;
  Wakeup& wakeup_;
  std::atomic<LONG> refs_{1};  // the host's own reference
};

// Receives the tile's field changes. The host installs the handler that updates its screen.
class CredentialEvents final : public ICredentialProviderCredentialEvents {
 public:
  struct Handler {
    std::function<void(DWORD id, LPCWSTR text)> fieldString;
    std::function<void(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE)> fieldState;
    std::function<void(DWORD id, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE)> fieldInteractive;
    std::function<void(DWORD id, BOOL checked, LPCWSTR label)> fieldCheckbox;
    std::function<void(DWORD id, HBITMAP)> fieldBitmap;
  };

  CredentialEvents(ThreadChecker& checker, Handler handler)
      : checker_(checker), handler_(std::move(handler)) {}

  void SetHandler(Handler handler) { handler_ = std::move(handler); }

  // The tile whose calls are accepted (others are recorded as faults).
  ICredentialProviderCredential* current = nullptr;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE SetFieldState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                          CREDENTIAL_PROVIDER_FIELD_STATE cpfs) override;
  HRESULT STDMETHODCALLTYPE
  SetFieldInteractiveState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                           CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis) override;
  HRESULT STDMETHODCALLTYPE SetFieldString(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                           LPCWSTR psz) override;
  HRESULT STDMETHODCALLTYPE SetFieldCheckbox(ICredentialProviderCredential* pcpc,
                                             DWORD dwFieldID, BOOL bChecked,
                                             LPCWSTR pszLabel) override;
  HRESULT STDMETHODCALLTYPE SetFieldBitmap(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                           HBITMAP hbmp) override;
  HRESULT STDMETHODCALLTYPE SetFieldComboBoxSelectedItem(ICredentialProviderCredential* pcpc,
                                                         DWORD dwFieldID,
                                                         DWORD dwSelectedItem) override;
  HRESULT STDMETHODCALLTYPE DeleteFieldComboBoxItem(ICredentialProviderCredential* pcpc,
                                                    DWORD dwFieldID, DWORD dwItem) override;
  HRESULT STDMETHODCALLTYPE AppendFieldComboBoxItem(ICredentialProviderCredential* pcpc,
                                                    DWORD dwFieldID, LPCWSTR pszItem) override;
  HRESULT STDMETHODCALLTYPE SetFieldSubmitButton(ICredentialProviderCredential* pcpc,
                                                 DWORD dwFieldID, DWORD dwAdjacentTo) override;
  HRESULT STDMETHODCALLTYPE OnCreatingWindow(HWND* phwndOwner) override;

  LONG References() const { return refs_; }

 private:
  bool Accept(ICredentialProviderCredential* pcpc, const char* call);

  ThreadChecker& checker_;
  Handler handler_;
  std::atomic<LONG> refs_{1};
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace logonui
