#include "apps/logonui/host.h"

#include <cstdio>
#include <cstring>

#include "apps/logonui/task_allocator.h"
#include "os/bitmap.h"
#include "os/protect.h"

namespace logonui {

namespace {

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::wstring Widen(const std::string& s) { return FromUtf8(s); }

void FreeString(LPWSTR s) {
  if (s == nullptr) return;
  SecureWipe(s, std::wcslen(s) * sizeof(wchar_t));
  CoTaskMemFree(s);
}

// Outputs are filled with this pattern before a call, so that one the call leaves
// unwritten shows: the provider writes every output itself, on every return.
constexpr unsigned char kPoison = 0xA5;

template <class T>
void Poison(T& v) {
  std::memset(static_cast<void*>(&v), kPoison, sizeof v);
}

template <class T>
bool Unwritten(const T& v) {
  unsigned char pattern[sizeof v];
  std::memset(pattern, kPoison, sizeof pattern);
  return std::memcmp(&v, pattern, sizeof v) == 0;
}

// Notes an output the call left unwritten under name and gives it the harmless value.
template <class T>
void Written(T& v, const char* name, T harmless, std::vector<std::string>* unwritten) {
  if (!Unwritten(v)) return;
  unwritten->push_back(name);
  v = harmless;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::string GuidText(const GUID& g) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

const char* ScenarioName(CREDENTIAL_PROVIDER_USAGE_SCENARIO s) {
  switch (s) {
    case CPUS_LOGON: return "CPUS_LOGON";
    case CPUS_UNLOCK_WORKSTATION: return "CPUS_UNLOCK_WORKSTATION";
    case CPUS_CHANGE_PASSWORD: return "CPUS_CHANGE_PASSWORD";
    case CPUS_CREDUI: return "CPUS_CREDUI";
    case CPUS_PLAP: return "CPUS_PLAP";
    default: return "CPUS_INVALID";
  }
}

Host::Host(DllGetClassObjectFn getClassObject, HostOptions options)
    : getClassObject_(getClassObject),
      options_(std::move(options)),
      providerEvents_(checker_, wakeup_),
      credentialEvents_(checker_, {}),
      taskFaultsFrom_(task::FaultCount()) {
  CredentialEvents::Handler h;
  h.fieldString = [this](DWORD id, LPCWSTR text) {
    if (ScreenField* f = FieldById(id)) {
      if (f->type == kPasswordText) WipeText(f->text);
      f->text = text != nullptr ? text : L"";
      Redraw();
    }
  };
  h.fieldState = [this](DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE st) {
    if (ScreenField* f = FieldById(id)) f->state = st;
  };
  h.fieldInteractive = [this](DWORD id, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE st) {
    if (ScreenField* f = FieldById(id)) f->interactive = st;
  };
  h.fieldCheckbox = [this](DWORD id, BOOL checked, LPCWSTR label) {
    if (ScreenField* f = FieldById(id)) {
      f->checked = checked != FALSE;
      if (label != nullptr) f->text = label;
    }
  };
  credentialEvents_.SetHandler(std::move(h));
  screen_.title = options_.title;
}

Host::~Host() { Stop(); }

void Host::Fault(const std::string& text) { faults_.push_back(text); }

std::vector<std::string> Host::Faults() const {
  auto all = checker_.Faults();
  all.insert(all.end(), faults_.begin(), faults_.end());
  for (auto& f : task::Faults(taskFaultsFrom_)) all.push_back(std::move(f));
  return all;
}

bool Host::TaskBlock(const void* p, const std::string& what, size_t* size) {
  if (task::IsLive(p, size)) return true;
  Fault(what + " was not allocated with CoTaskMemAlloc (the logon user interface frees it "
               "with CoTaskMemFree)");
  return false;
}

bool Host::Complete(const char* call, HRESULT hr, const std::vector<std::string>& unwritten) {
  if (unwritten.empty()) return true;
  Fault(std::string(call) + " (" + Hex32(static_cast<uint32_t>(hr)) + ") left unwritten: " +
        Join(unwritten));
  return false;
}

void Host::CheckReleaseThread(const char* what) {
  if (checker_.OnUiThread()) return;
  Fault(std::string(what) + " released on thread " + CurrentThreadName() +
        ", not on the user-interface thread that created it");
}

void Host::Note(const std::wstring& line) {
  screen_.notes.push_back(line);
  if (screen_.notes.size() > 6) screen_.notes.erase(screen_.notes.begin());
}

std::wstring Host::ScreenText() const {
  Screen s = screen_;
  if (options_.traceSource) options_.traceSource(&s.trace);
  return RenderText(s);
}

void Host::Redraw() {}

ScreenField* Host::FieldById(DWORD id) {
  for (auto& f : screen_.fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

bool Host::Start(std::string* error) {
  checker_.Adopt();
  return StartScenario(options_.scenario, error);
}

bool Host::StartScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, std::string* error) {
  scenario_ = scenario;
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject_(kProviderClsid, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory));
  if (FAILED(hr) || factory == nullptr) {
    *error = "DllGetClassObject(" + GuidText(kProviderClsid) + ") failed: " + Hex32(hr);
    return false;
  }
  ICredentialProviderFilter* filter = nullptr;
  hr = factory->CreateInstance(nullptr, IID_ICredentialProviderFilter,
                               reinterpret_cast<void**>(&filter));
  if (SUCCEEDED(hr) && filter != nullptr) {
    GUID providers[2] = {kPasswordProviderClsid, kProviderClsid};
    BOOL allow[2] = {TRUE, TRUE};
    hr = filter->Filter(scenario, options_.credUiFlags, providers, allow, 2);
    CheckReleaseThread("the filter");
    if (const ULONG left = filter->Release(); left != 0) {
      Fault("the filter's reference count is " + std::to_string(left) +
            " after the logon user interface's last Release");
    }
    if (SUCCEEDED(hr) && allow[1] == FALSE) {
      Note(L"the provider filter hides the provider " + Widen(GuidText(kProviderClsid)));
    }
  }
  hr = factory->CreateInstance(nullptr, IID_ICredentialProvider,
                               reinterpret_cast<void**>(&provider_));
  factory->Release();
  if (FAILED(hr) || provider_ == nullptr) {
    provider_ = nullptr;
    *error = "CreateInstance(ICredentialProvider) failed: " + Hex32(hr);
    return false;
  }
  hr = provider_->SetUsageScenario(scenario, scenario == CPUS_CREDUI ? options_.credUiFlags : 0);
  if (FAILED(hr)) {
    *error = std::string("SetUsageScenario(") + ScenarioName(scenario) + ") failed: " + Hex32(hr);
    provider_->Release();
    provider_ = nullptr;
    return false;
  }
  if (scenario == CPUS_CHANGE_PASSWORD && !lastSerialization_.empty()) {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs{};
    cs.ulAuthenticationPackage = lastPackage_;
    cs.clsidCredentialProvider = kProviderClsid;
    cs.cbSerialization = static_cast<ULONG>(lastSerialization_.size());
    cs.rgbSerialization = lastSerialization_.data();
    provider_->SetSerialization(&cs);
  }
  ++adviseContext_;
  providerEvents_.expectedContext = adviseContext_;
  hr = provider_->Advise(&providerEvents_, adviseContext_);
  if (FAILED(hr)) {
    *error = "ICredentialProvider::Advise failed: " + Hex32(hr);
    provider_->Release();
    provider_ = nullptr;
    return false;
  }
  screen_.title = options_.title + L" (" + Widen(ScenarioName(scenario)) + L")";
  wakeup_.TakeChanged();
  Enumerate();
  return true;
}

void Host::ReleaseTile(bool deselect) {
  if (tile_ == nullptr) return;
  CheckReleaseThread("a tile");
  if (deselect) tile_->SetDeselected();
  tile_->UnAdvise();
  credentialEvents_.current = nullptr;
  tile_->Release();
  tile_ = nullptr;
  for (auto& f : screen_.fields) {
    if (f.type == kPasswordText) WipeText(f.text);
  }
}

void Host::Stop() {
  if (provider_ == nullptr) return;
  ReleaseTile(!loggedOn_);
  provider_->UnAdvise();
  CheckReleaseThread("the provider");
  const ULONG left = provider_->Release();
  provider_ = nullptr;
  if (left != 0) {
    Fault("the provider's reference count is " + std::to_string(left) +
          " after the logon user interface's last Release");
  }
  // The events objects must be balanced: every reference the DLL took is given back, no
  // more (the host keeps one of its own).
  if (const LONG refs = providerEvents_.References(); refs != 1) {
    Fault(refs > 1 ? "the provider kept " + std::to_string(refs - 1) +
                         " reference(s) to the provider events object after UnAdvise and Release"
                   : "the provider released the provider events object " +
                         std::to_string(1 - refs) + " time(s) more than it took it");
  }
  if (const LONG refs = credentialEvents_.References(); refs != 1) {
    Fault(refs > 1 ? "the tiles kept " + std::to_string(refs - 1) +
                         " reference(s) to the credential events object after UnAdvise"
                   : "the tiles released the credential events object " +
                         std::to_string(1 - refs) + " time(s) more than they took it");
  }
}

void Host::ReadField(ScreenField& f) {
  CREDENTIAL_PROVIDER_FIELD_STATE st = CPFS_HIDDEN;
  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE is = CPFIS_NONE;
  if (SUCCEEDED(tile_->GetFieldState(f.id, &st, &is))) {
    f.state = st;
    f.interactive = is;
  }
  switch (f.type) {
    case kTileImage: {
      HBITMAP bmp = nullptr;
      if (SUCCEEDED(tile_->GetBitmapValue(f.id, &bmp)) && bmp != nullptr) {
        BITMAP info{};
        if (GetObjectW(bmp, sizeof info, &info) != 0) {
          f.imageWidth = info.bmWidth;
          f.imageHeight = info.bmHeight < 0 ? -info.bmHeight : info.bmHeight;
        }
        DeleteObject(bmp);
      }
      break;
    }
    case kCheckbox: {
      BOOL checked = FALSE;
      LPWSTR label = nullptr;
      if (SUCCEEDED(tile_->GetCheckboxValue(f.id, &checked, &label))) {
        f.checked = checked != FALSE;
        f.text = f.label;
        if (label != nullptr &&
            TaskBlock(label, "the label of GetCheckboxValue(" + std::to_string(f.id) + ")")) {
          f.text = label;
          CoTaskMemFree(label);
        }
      } else {
        f.text = f.label;
      }
      break;
    }
    case kSubmitButton: {
      DWORD adjacent = 0;
      tile_->GetSubmitButtonValue(f.id, &adjacent);
      break;
    }
    default: {
      LPWSTR text = nullptr;
      if (SUCCEEDED(tile_->GetStringValue(f.id, &text)) && text != nullptr &&
          TaskBlock(text, "the string of GetStringValue(" + std::to_string(f.id) + ")")) {
        f.text = text;
        FreeString(text);
      }
      break;
    }
  }
}

void Host::Enumerate() {
  if (provider_ == nullptr) return;
  ++enumerations_;
  ReleaseTile(true);
  screen_.fields.clear();
  screen_.focus = -1;
  DWORD count = 0;
  if (SUCCEEDED(provider_->GetFieldDescriptorCount(&count))) {
    for (DWORD i = 0; i < count && i < 64; ++i) {
      CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
      HRESULT hr = provider_->GetFieldDescriptorAt(i, &d);
      if (FAILED(hr) || d == nullptr) {
        Fault("GetFieldDescriptorAt(" + std::to_string(i) + ") failed: " + Hex32(hr));
        continue;
      }
      const std::string what = "GetFieldDescriptorAt(" + std::to_string(i) + ")";
      if (!TaskBlock(d, "the descriptor of " + what)) continue;
      ScreenField f;
      f.id = d->dwFieldID;
      f.type = d->cpft;
      if (d->pszLabel != nullptr && TaskBlock(d->pszLabel, "the label of " + what)) {
        f.label = d->pszLabel;
        CoTaskMemFree(d->pszLabel);
      }
      CoTaskMemFree(d);
      screen_.fields.push_back(std::move(f));
    }
  }
  DWORD tiles = 0;
  DWORD defaultIndex = CREDENTIAL_PROVIDER_NO_DEFAULT;
  BOOL autoLogon = FALSE;
  screen_.haveTile = false;
  if (SUCCEEDED(provider_->GetCredentialCount(&tiles, &defaultIndex, &autoLogon)) && tiles > 0) {
    DWORD index = defaultIndex < tiles ? defaultIndex : 0;
    ICredentialProviderCredential* tile = nullptr;
    HRESULT hr = provider_->GetCredentialAt(index, &tile);
    if (SUCCEEDED(hr) && tile != nullptr) {
      tile_ = tile;
      credentialEvents_.current = tile_;
      hr = tile_->Advise(&credentialEvents_);
      if (FAILED(hr)) Fault("tile Advise failed: " + Hex32(hr));
      BOOL tileAuto = FALSE;
      tile_->SetSelected(&tileAuto);
      screen_.haveTile = true;
      for (auto& f : screen_.fields) ReadField(f);
      screen_.FocusDefault();
      if (autoLogon != FALSE || tileAuto != FALSE) {
        lastEnumeration_ = std::chrono::steady_clock::now();
        Submit();
        return;
      }
    } else {
      Fault("GetCredentialAt(" + std::to_string(index) + ") failed: " + Hex32(hr));
    }
  }
  lastEnumeration_ = std::chrono::steady_clock::now();
}

bool Host::Pump() {
  wakeup_.Drain();
  bool changed = false;
  while (wakeup_.TakeChanged()) {
    changed = true;
    if (provider_ != nullptr) Enumerate();
  }
  if (pendingChangePassword_ || pendingReturn_) {
    bool toChange = pendingChangePassword_;
    pendingChangePassword_ = pendingReturn_ = false;
    Stop();
    loggedOn_ = false;
    std::string error;
    auto next = toChange ? CPUS_CHANGE_PASSWORD
                : options_.scenario == CPUS_CHANGE_PASSWORD ? CPUS_LOGON
                                                            : options_.scenario;
    if (!StartScenario(next, &error)) Fault(error);
    changed = true;
  }
  return changed;
}

bool Host::WaitAndPump(std::chrono::milliseconds timeout) {
  if (Pump()) return true;
  if (!wakeup_.WaitFor(timeout)) return false;
  return Pump();
}

void Host::TypeText(const std::wstring& text) {
  if (tile_ == nullptr || screen_.focus < 0) return;
  ScreenField& f = screen_.fields[static_cast<size_t>(screen_.focus)];
  if (f.type != kEditText && f.type != kPasswordText) return;
  for (wchar_t c : text) {
    f.text.push_back(c);
    // The logon user interface hands the whole text over after every keystroke.
    std::wstring copy = f.text;
    HRESULT hr = tile_->SetStringValue(f.id, copy.c_str());
    WipeText(copy);
    if (FAILED(hr)) Note(L"SetStringValue failed: " + Widen(Hex32(hr)));
    if (tile_ == nullptr) break;
  }
}

void Host::Backspace() {
  if (tile_ == nullptr || screen_.focus < 0) return;
  ScreenField& f = screen_.fields[static_cast<size_t>(screen_.focus)];
  if ((f.type != kEditText && f.type != kPasswordText) || f.text.empty()) return;
  f.text.back() = 0;
  f.text.pop_back();
  std::wstring copy = f.text;
  tile_->SetStringValue(f.id, copy.c_str());
  WipeText(copy);
}

void Host::Tab() { screen_.FocusNext(); }

void Host::Space() {
  if (tile_ == nullptr || screen_.focus < 0) return;
  ScreenField& f = screen_.fields[static_cast<size_t>(screen_.focus)];
  if (f.type == kCheckbox) {
    f.checked = !f.checked;
    HRESULT hr = tile_->SetCheckboxValue(f.id, f.checked ? TRUE : FALSE);
    if (FAILED(hr)) Note(L"SetCheckboxValue failed: " + Widen(Hex32(hr)));
  } else if (f.type == kEditText || f.type == kPasswordText) {
    TypeText(L" ");
  } else if (f.type == kCommandLink) {
    tile_->CommandLinkClicked(f.id);
  } else if (f.type == kSubmitButton) {
    Submit();
  }
}

void Host::Enter() {
  if (tile_ == nullptr) return;
  if (screen_.focus >= 0) {
    ScreenField& f = screen_.fields[static_cast<size_t>(screen_.focus)];
    if (f.type == kCommandLink) {
      HRESULT hr = tile_->CommandLinkClicked(f.id);
      if (FAILED(hr)) Note(L"CommandLinkClicked failed: " + Widen(Hex32(hr)));
      return;
    }
  }
  Submit();
}

bool Host::Click(const std::wstring& linkText, std::string* error) {
  if (tile_ == nullptr) {
    *error = "no tile on the screen";
    return false;
  }
  for (int i : screen_.Visible()) {
    ScreenField& f = screen_.fields[static_cast<size_t>(i)];
    if (f.type == kCommandLink && !f.text.empty() &&
        (f.text == linkText || f.text.find(linkText) != std::wstring::npos)) {
      screen_.focus = i;
      HRESULT hr = tile_->CommandLinkClicked(f.id);
      if (FAILED(hr)) Note(L"CommandLinkClicked failed: " + Widen(Hex32(hr)));
      return true;
    }
  }
  *error = "no command link \"" + ToUtf8(linkText) + "\" on the screen";
  return false;
}

void Host::Submit() {
  if (tile_ == nullptr) return;
  CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response;
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs;
  LPWSTR status;
  CREDENTIAL_PROVIDER_STATUS_ICON icon;
  Poison(response);
  Poison(cs);
  Poison(status);
  Poison(icon);
  HRESULT hr = tile_->GetSerialization(&response, &cs, &status, &icon);
  lastSerialized_ = std::chrono::steady_clock::now();
  // Every output is the provider's to write, on every return.
  std::vector<std::string> unwritten;
  Written(response, "the response", CPGSR_NO_CREDENTIAL_NOT_FINISHED, &unwritten);
  const bool sized = !Unwritten(cs.cbSerialization);
  Written(cs.ulAuthenticationPackage, "ulAuthenticationPackage", ULONG{0}, &unwritten);
  Written(cs.clsidCredentialProvider, "clsidCredentialProvider", GUID{}, &unwritten);
  Written(cs.cbSerialization, "cbSerialization", ULONG{0}, &unwritten);
  Written(cs.rgbSerialization, "rgbSerialization", static_cast<BYTE*>(nullptr), &unwritten);
  Written(status, "the status text", static_cast<LPWSTR>(nullptr), &unwritten);
  Written(icon, "the status icon", CPSI_NONE, &unwritten);
  bool complete = Complete("GetSerialization", hr, unwritten);
  const std::string buffer = "the serialization buffer of GetSerialization";
  size_t block = 0;
  if (cs.rgbSerialization != nullptr && !TaskBlock(cs.rgbSerialization, buffer, &block)) {
    cs.rgbSerialization = nullptr;
    complete = false;
  } else if (cs.rgbSerialization != nullptr && sized && cs.cbSerialization > block) {
    // Nothing past the block is read: Windows would read someone else's memory.
    Fault("cbSerialization " + std::to_string(cs.cbSerialization) + " exceeds the " +
          std::to_string(block) + " bytes of " + buffer);
    complete = false;
  }
  if (status != nullptr && TaskBlock(status, "the status text of GetSerialization")) {
    screen_.status = status;
    screen_.statusIcon = icon;
    CoTaskMemFree(status);
  }
  if (FAILED(hr)) {
    Note(L"GetSerialization failed: " + Widen(Hex32(hr)));
  } else if (response == CPGSR_RETURN_CREDENTIAL_FINISHED && cs.rgbSerialization != nullptr &&
             complete) {
    HandOver(cs);
  } else if (response == CPGSR_RETURN_CREDENTIAL_FINISHED && complete) {
    Fault("GetSerialization answered CPGSR_RETURN_CREDENTIAL_FINISHED without a buffer");
  }
  if (cs.rgbSerialization != nullptr) {
    SecureWipe(cs.rgbSerialization, block);
    CoTaskMemFree(cs.rgbSerialization);
  }
}

void Host::HandOver(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& cs) {
  Outcome o;
  o.scenario = scenario_;
  o.package = cs.ulAuthenticationPackage;
  std::span<const uint8_t> bytes(cs.rgbSerialization, cs.cbSerialization);
  if (!IsEqualCLSID(cs.clsidCredentialProvider, kProviderClsid)) {
    Fault("the serialization names provider " + GuidText(cs.clsidCredentialProvider));
  }
  if (options_.negotiatePackage && cs.ulAuthenticationPackage != *options_.negotiatePackage) {
    Note(L"the serialization is for package " + std::to_wstring(cs.ulAuthenticationPackage) +
         L", not Negotiate");
    Report(kStatusInvalidParameter, kStatusSuccess);
    return;
  }
  std::string error;
  std::optional<UnpackedLogon> logon;
  switch (scenario_) {
    case CPUS_LOGON:
    case CPUS_UNLOCK_WORKSTATION:
      logon = UnpackInteractiveUnlockLogon(bytes, &error);
      if (logon) {
        uint32_t want =
            scenario_ == CPUS_LOGON ? kKerbInteractiveLogon : kKerbWorkstationUnlockLogon;
        if (logon->messageType != want) {
          error = "MessageType " + std::to_string(logon->messageType) + " where " +
                  std::to_string(want) + " belongs";
          logon.reset();
        }
      }
      break;
    case CPUS_CREDUI:
      logon = UnpackCredUiBuffer(bytes, (options_.credUiFlags & CREDUIWIN_PACK_32_WOW) != 0,
                                 &error);
      break;
    case CPUS_CHANGE_PASSWORD:
      logon = UnpackChangePasswordRequest(bytes, &error);
      if (logon && logon->messageType != kKerbChangePasswordMessage) {
        error = "MessageType " + std::to_string(logon->messageType) + " where " +
                std::to_string(kKerbChangePasswordMessage) + " belongs";
        logon.reset();
      }
      break;
    default: error = "scenario without serialization"; break;
  }
  if (!logon) {
    Note(L"bad serialization: " + Widen(error));
    Fault("bad serialization: " + error);
    Report(kStatusInvalidParameter, kStatusSuccess);
    return;
  }
  o.domain = logon->domain;
  o.user = logon->user;
  // A protected password (CredProtectW) is reversed as the Local Security Authority does;
  // one that is not protected passes as it is.
  SecretWString password = logon->password;
  SecretWString newPassword = logon->newPassword;
  if (options_.unprotect) {
    if (!options_.unprotect(logon->password, &password, &error) ||
        !options_.unprotect(logon->newPassword, &newPassword, &error)) {
      Note(L"cannot reverse the protected password: " + Widen(error));
      Report(kStatusLogonFailure, kStatusSuccess);
      return;
    }
  }
  if (options_.authority == nullptr) {
    o.result = {kStatusLogonFailure, kStatusSuccess};
  } else if (scenario_ == CPUS_CHANGE_PASSWORD) {
    o.result = options_.authority->ChangePassword(logon->domain, logon->user, password,
                                                  newPassword);
  } else {
    o.result = options_.authority->Logon(logon->domain, logon->user, password);
  }
  lastChecked_ = std::chrono::steady_clock::now();
  lastSerialization_.assign(bytes.begin(), bytes.end());
  lastPackage_ = cs.ulAuthenticationPackage;
  outcomes_.push_back(o);
  std::wstring who = (o.domain.empty() ? L"" : o.domain + L"\\") + o.user;
  Note(who + L": " + Widen(StatusName(o.result.status)) +
       (o.result.substatus != 0 ? L" / " + Widen(StatusName(o.result.substatus)) : L""));
  if (scenario_ == CPUS_CREDUI) {
    // The credential prompt gives the credential to the program that asked for it and
    // closes: Windows calls no ReportResult in this scenario.
    Note(L"The credential prompt returned " + who);
    Stop();
    wakeup_.Signal();
    return;
  }
  Report(o.result.status, o.result.substatus);
  if (o.result.status == kStatusSuccess) {
    if (scenario_ == CPUS_CHANGE_PASSWORD) {
      Note(L"Your password has been changed.");
      pendingReturn_ = true;  // back to the logon, with the new password
    } else {
      loggedOn_ = true;
      Note(L"Logged on as " + who);
      // The logon user interface goes away with the logon: tile and provider are released.
      Stop();
    }
  } else if (MustChangePassword(o.result) && scenario_ != CPUS_CHANGE_PASSWORD) {
    Note(L"The password must be changed before signing in.");
    pendingChangePassword_ = true;
  }
  wakeup_.Signal();
}

void Host::Report(NTSTATUS status, NTSTATUS substatus) {
  // The credential prompt reports nothing back to the provider, whatever the result.
  if (tile_ == nullptr || scenario_ == CPUS_CREDUI) return;
  LPWSTR text;
  CREDENTIAL_PROVIDER_STATUS_ICON icon;
  Poison(text);
  Poison(icon);
  HRESULT hr = tile_->ReportResult(status, substatus, &text, &icon);
  lastReport_ = std::chrono::steady_clock::now();
  if (FAILED(hr) && hr != E_NOTIMPL) Note(L"ReportResult failed: " + Widen(Hex32(hr)));
  std::vector<std::string> unwritten;
  Written(text, "the status text", static_cast<LPWSTR>(nullptr), &unwritten);
  Written(icon, "the status icon", CPSI_NONE, &unwritten);
  Complete("ReportResult", hr, unwritten);
  if (text != nullptr && TaskBlock(text, "the status text of ReportResult")) {
    screen_.status = text;
    screen_.statusIcon = icon;
    CoTaskMemFree(text);
  } else if (status != kStatusSuccess) {
    screen_.status.clear();
    screen_.statusIcon = kIconNone;
  }
}

}  // namespace logonui
