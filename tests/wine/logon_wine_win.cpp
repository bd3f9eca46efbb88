// The Windows logon test, run under Wine by tests/wine/logon_wine.sh: vornik.dll loaded with
// LoadLibraryW and driven through COM by the logon host of apps/logonui (the same Host that
// drives libvornik.so on Linux), against an emulated card that vornik-vicc serves to a
// private pcscd (through the test-only PC/SC bridge).
//
//   logon_wine.exe FAMILY DOMAIN USER PASSWORD PIN
//
// Cases, in order, for one card:
//   1. CPUS_LOGON: the message tile, then the card arrives (the script inserts it) and the
//      tile changes to the PIN tile; a wrong PIN is refused on the card; the right PIN
//      gives a serialization that is unpacked and compared field by field (Negotiate,
//      the provider's class id, MessageType, domain, user, password), ReportResult, the
//      configuration store's "User"/"Domain" and the card's protected PIN value read back
//      from Wine's registry, release, DllCanUnloadNow S_OK.
//   2. CPUS_UNLOCK_WORKSTATION with the card present: PIN tile at once, unlock logon.
//   3. CPUS_LOGON, the card removed at the PIN tile (the script removes it): the message
//      tile comes back and no serialization is handed out.
// The card is inserted and removed by the script: this program writes the request
// ("insert" or "remove") to the file "request" and waits until the script deletes it.
//
// Stand-ins for what Wine 8 lacks, patched into vornik.dll's import table (named on the
// output as they are installed): CredProtectW, CredUnprotectW and CredIsProtectedW (not
// exported by Wine's advapi32, so vornik.dll's run-time lookup finds none; the stand-ins
// come through its GetProcAddress and protect with DPAPI, writing "@@WS" and the blob's hex
// digits), LsaLookupAuthenticationPackage (Wine answers "Negotiate" with an
// error; this stand-in gives package number kStandInNegotiate). Both are reversed or
// checked by this host as the Local Security Authority would.
#include <windows.h>
#include <dpapi.h>
#include <ntsecapi.h>
#include <wincred.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/logonui/host.h"
#include "apps/logonui/library.h"

namespace {

constexpr ULONG kStandInNegotiate = 0x4E47;  // the stand-in's number for "Negotiate"
constexpr wchar_t kProtectedPrefix[] = L"@@WS";

int g_failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return s;
}

// --- stand-ins -----------------------------------------------------------------------------

BOOL WINAPI StandInCredProtectW(BOOL asSelf, LPWSTR text, DWORD chars, LPWSTR out,
                                DWORD* outChars, CRED_PROTECTION_TYPE* type) {
  (void)asSelf;
  if (text == nullptr || outChars == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DATA_BLOB in{chars * static_cast<DWORD>(sizeof(WCHAR)), reinterpret_cast<BYTE*>(text)};
  DATA_BLOB blob{0, nullptr};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &blob))
    return FALSE;
  std::wstring hex = kProtectedPrefix;
  static const wchar_t digits[] = L"0123456789ABCDEF";
  for (DWORD i = 0; i < blob.cbData; ++i) {
    hex += digits[blob.pbData[i] >> 4];
    hex += digits[blob.pbData[i] & 15];
  }
  LocalFree(blob.pbData);
  const DWORD need = static_cast<DWORD>(hex.size() + 1);
  if (out == nullptr || *outChars < need) {
    *outChars = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out, hex.c_str(), need * sizeof(WCHAR));
  *outChars = need;
  if (type != nullptr) *type = CredUserProtection;
  return TRUE;
}

bool IsStandInProtected(LPCWSTR text) {
  return text != nullptr && std::wcsncmp(text, kProtectedPrefix, 4) == 0;
}

BOOL WINAPI StandInCredIsProtectedW(LPWSTR text, CRED_PROTECTION_TYPE* type) {
  if (text == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *type = IsStandInProtected(text) ? CredUserProtection : CredUnprotected;
  return TRUE;
}

// Reverses a stand-in protected text; false for a damaged one.
bool StandInUnprotect(const std::wstring& text, logonui::SecretWString* out) {
  if (!IsStandInProtected(text.c_str()) || text.size() % 2 != 0) return false;
  std::vector<BYTE> blob;
  for (size_t i = 4; i + 1 < text.size(); i += 2) {
    auto nibble = [](wchar_t c) -> int {
      return c >= L'0' && c <= L'9' ? c - L'0' : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
    };
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    blob.push_back(static_cast<BYTE>(hi << 4 | lo));
  }
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB plain{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &plain))
    return false;
  const auto* w = reinterpret_cast<const wchar_t*>(plain.pbData);
  size_t n = plain.cbData / sizeof(wchar_t);
  while (n > 0 && w[n - 1] == L'\0') --n;
  out->assign(w, n);
  SecureZeroMemory(plain.pbData, plain.cbData);
  LocalFree(plain.pbData);
  return true;
}

BOOL WINAPI StandInCredUnprotectW(BOOL asSelf, LPWSTR text, DWORD chars, LPWSTR out,
                                  DWORD* outChars) {
  (void)asSelf;
  if (text == nullptr || outChars == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  logonui::SecretWString plain;
  if (!StandInUnprotect(std::wstring(text, chars > 0 && text[chars - 1] == 0 ? chars - 1 : chars),
                        &plain)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const DWORD need = static_cast<DWORD>(plain.size() + 1);
  if (out == nullptr || *outChars < need) {
    *outChars = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out, plain.c_str(), need * sizeof(WCHAR));
  *outChars = need;
  return TRUE;
}

using LookupFn = NTSTATUS(NTAPI*)(HANDLE, PLSA_STRING, PULONG);
LookupFn g_realLookup = nullptr;

NTSTATUS NTAPI StandInLsaLookupAuthenticationPackage(HANDLE lsa, PLSA_STRING name,
                                                     PULONG package) {
  if (name != nullptr && package != nullptr && name->Length == 9 &&
      _strnicmp(name->Buffer, "Negotiate", 9) == 0) {
    *package = kStandInNegotiate;
    return 0;
  }
  return g_realLookup != nullptr ? g_realLookup(lsa, name, package)
                                 : static_cast<NTSTATUS>(0xC00000FEL);  // no such package
}

// Replaces module's import of dll!name with replacement; the previous target is returned.
void* PatchImport(HMODULE module, const char* dll, const char* name, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       imp->Name != 0; ++imp) {
    if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      DWORD old = 0;
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      void* previous = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
      return previous;
    }
  }
  return nullptr;
}

// GetProcAddress as vornik.dll sees it: the stand-ins for the names Wine lacks.
FARPROC WINAPI StandInGetProcAddress(HMODULE module, LPCSTR name) {
  if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF) {
    if (std::strcmp(name, "CredProtectW") == 0)
      return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&StandInCredProtectW));
    if (std::strcmp(name, "CredUnprotectW") == 0)
      return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&StandInCredUnprotectW));
    if (std::strcmp(name, "CredIsProtectedW") == 0)
      return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&StandInCredIsProtectedW));
  }
  return GetProcAddress(module, name);
}

// --- the account authority -----------------------------------------------------------------

class OneAccount final : public logonui::Authority {
 public:
  OneAccount(std::wstring domain, std::wstring user, logonui::SecretWString password)
      : domain_(std::move(domain)), user_(std::move(user)), password_(std::move(password)) {}
  logonui::LogonResult Logon(const std::wstring& domain, const std::wstring& user,
                             const logonui::SecretWString& password) override {
    lastDomain = domain;
    lastUser = user;
    passwordMatched = password == password_;
    if (_wcsicmp(domain.c_str(), domain_.c_str()) == 0 &&
        _wcsicmp(user.c_str(), user_.c_str()) == 0 && passwordMatched)
      return {logonui::kStatusSuccess, logonui::kStatusSuccess};
    return {logonui::kStatusLogonFailure, logonui::kStatusSuccess};
  }
  logonui::LogonResult ChangePassword(const std::wstring&, const std::wstring&,
                                      const logonui::SecretWString&,
                                      const logonui::SecretWString&) override {
    return {logonui::kStatusLogonFailure, logonui::kStatusSuccess};
  }
  std::wstring lastDomain, lastUser;
  bool passwordMatched = false;

 private:
  std::wstring domain_, user_;
  logonui::SecretWString password_;
};

// --- the script's hand ---------------------------------------------------------------------

bool Request(const char* what) {
  FILE* f = std::fopen("request", "wb");
  if (f == nullptr) return false;
  std::fputs(what, f);
  std::fclose(f);
  for (int i = 0; i < 600; ++i) {  // 30 s
    if (GetFileAttributesA("request") == INVALID_FILE_ATTRIBUTES) return true;
    Sleep(50);
  }
  return false;
}

bool Shows(const logonui::Host& host, const wchar_t* text) {
  return host.ScreenText().find(text) != std::wstring::npos;
}

// Pumps the host's CredentialsChanged until the screen shows text (30 s at most).
bool WaitFor(logonui::Host& host, const wchar_t* text) {
  for (int i = 0; i < 60 && !Shows(host, text); ++i) host.WaitAndPump(std::chrono::milliseconds(500));
  return Shows(host, text);
}

std::wstring Wide(const char* s) { return std::wstring(s, s + std::strlen(s)); }

// "User" and "Domain" hold the card's ANSI text as REG_BINARY.
std::wstring ReadAnsi(HKEY key, const wchar_t* name) {
  char buf[261] = {};
  DWORD size = sizeof buf - 1, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS ||
      type != REG_BINARY)
    return L"<missing, type " + std::to_wstring(type) + L">";
  return std::wstring(buf, buf + size);
}

// The configuration store after a logon: "User" and "Domain" as the card holds them, and
// one PIN value (named by the card identifier) that DPAPI unprotects and that is not the
// PIN in the clear.
void CheckConfigurationStore(const std::wstring& domain, const std::wstring& user,
                             const std::string& pin) {
  HKEY key = nullptr;
  Check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, KEY_READ, &key) ==
            ERROR_SUCCESS,
        "configuration key HKLM\\SOFTWARE\\Quorvane\\Logon");
  if (key == nullptr) return;
  Check(ReadAnsi(key, L"User") == user, "\"User\" = " + Narrow(ReadAnsi(key, L"User")));
  Check(ReadAnsi(key, L"Domain") == domain,
        "\"Domain\" = " + Narrow(ReadAnsi(key, L"Domain")));
  int pinValues = 0;
  bool protectedOk = true;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256, type = 0;
    BYTE data[2048];
    DWORD size = sizeof data;
    if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS)
      break;
    // The per-card values are named by the card identifier in hex.
    const std::wstring n(name);
    if (n.size() < 8 || n.find_first_not_of(L"0123456789ABCDEFabcdef") != std::wstring::npos)
      continue;
    ++pinValues;
    DATA_BLOB in{size, data};
    DATA_BLOB plain{0, nullptr};
    if (type != REG_BINARY || !CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                  CRYPTPROTECT_UI_FORBIDDEN, &plain)) {
      protectedOk = false;
      continue;
    }
    const std::string clear(reinterpret_cast<char*>(plain.pbData), plain.cbData);
    if (plain.cbData == 0 || clear.find(pin) != std::string::npos) protectedOk = false;
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
  }
  Check(pinValues >= 1 && protectedOk,
        "the card's PIN value: DPAPI-protected, scrambled (" + std::to_string(pinValues) +
            " value(s))");
  RegCloseKey(key);
}

// The diagnostic log: "Debug" = 01 (set in Wine's registry by the script) turned it on, and
// it holds neither the PIN nor the password.
void CheckLog(const std::string& pin, const logonui::SecretWString& password) {
  std::string text;
  if (FILE* f = std::fopen("c:\\outfile.txt", "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  const std::string narrowPassword(password.begin(), password.end());
  Check(text.find("Valid card successfully detected") != std::string::npos,
        "c:\\outfile.txt written (\"Debug\" read from Wine's registry)");
  Check(text.find(pin) == std::string::npos && text.find(narrowPassword) == std::string::npos,
        "c:\\outfile.txt holds neither the PIN nor the password");
}

// --- the cases -----------------------------------------------------------------------------

struct Run {
  logonui::DllGetClassObjectFn get;
  logonui::DllCanUnloadNowFn canUnload;
  std::wstring domain, user;
  logonui::SecretWString password;
  std::string pin;
};

logonui::HostOptions Options(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, OneAccount* account) {
  logonui::HostOptions o;
  o.scenario = scenario;
  o.authority = account;
  o.negotiatePackage = kStandInNegotiate;
  o.unprotect = [](const logonui::SecretWString& in, logonui::SecretWString* out,
                   std::string* error) {
    if (!IsStandInProtected(in.c_str())) {
      *out = in;
      return true;
    }
    if (StandInUnprotect(std::wstring(in.begin(), in.end()), out)) return true;
    *error = "the protected password does not unprotect";
    return false;
  };
  return o;
}

void CheckReleased(logonui::Host& host, const Run& run, const std::string& what) {
  host.Stop();
  for (const std::string& f : host.Faults()) Check(false, what + ": FAULT " + f);
  Check(run.canUnload() == S_OK, what + ": DllCanUnloadNow S_OK after the last release");
}

void CheckOutcome(logonui::Host& host, OneAccount& account, const Run& run,
                  const std::string& what) {
  const auto& outcomes = host.Outcomes();
  Check(outcomes.size() == 1, what + ": one serialization handed out (" +
                                  std::to_string(outcomes.size()) + ")");
  if (outcomes.empty()) return;
  const logonui::Outcome& o = outcomes.back();
  Check(o.package == kStandInNegotiate, what + ": package Negotiate");
  Check(o.domain == run.domain, what + ": domain " + Narrow(o.domain));
  Check(o.user == run.user, what + ": user " + Narrow(o.user));
  Check(account.passwordMatched, what + ": password (protected, unprotected by the host)");
  Check(o.result.status == logonui::kStatusSuccess && host.LoggedOn(),
        what + ": ReportResult STATUS_SUCCESS, " + (host.LoggedOn() ? "logged on" : "not logged on"));
}

// Types the right PIN at the PIN tile, submits, and checks the serialization and result.
void SubmitPin(logonui::Host& host, OneAccount& account, const Run& run, const std::string& what) {
  host.TypeText(Wide(run.pin.c_str()));
  host.Enter();
  WaitFor(host, L"Successful Logon!");
  CheckOutcome(host, account, run, what);
}

void Logon(const Run& run) {
  OneAccount account(run.domain, run.user, run.password);
  logonui::Host host(run.get, Options(CPUS_LOGON, &account));
  std::string error;
  Check(host.Start(&error), "CPUS_LOGON: provider, filter, Advise " + error);
  Check(WaitFor(host, L"Please present your logon token!"), "CPUS_LOGON: the message tile (\"Please present your logon token!\")");
  Check(!Shows(host, L"Please enter your PIN!"), "CPUS_LOGON: no PIN tile before the card");
  Check(Request("insert"), "the card inserted");
  Check(WaitFor(host, L"Please enter your PIN!"), "CPUS_LOGON: the tile changes to the PIN tile");

  std::string wrong = run.pin;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  host.TypeText(Wide(wrong.c_str()));
  host.Enter();
  // The card's refusal: with a retry counter "Could not verify the PIN! Retries left: N.",
  // without one (MIFARE, DESFire) "Wrong PIN!".
  bool refused = false;
  for (int i = 0; i < 60 && !refused; ++i) {
    refused = Shows(host, L"Could not verify the PIN!") || Shows(host, L"Wrong PIN!");
    if (!refused) host.WaitAndPump(std::chrono::milliseconds(500));
  }
  Check(refused, "CPUS_LOGON: a wrong PIN is refused by the card");
  if (!refused) std::printf("%s\n", Narrow(host.ScreenText()).c_str());
  Check(host.Outcomes().empty(), "CPUS_LOGON: no serialization for a wrong PIN");

  WaitFor(host, L"Please enter your PIN!");
  SubmitPin(host, account, run, "CPUS_LOGON");
  CheckConfigurationStore(run.domain, run.user, run.pin);
  CheckReleased(host, run, "CPUS_LOGON");
}

void UnlockWorkstation(const Run& run) {
  OneAccount account(run.domain, run.user, run.password);
  logonui::Host host(run.get, Options(CPUS_UNLOCK_WORKSTATION, &account));
  std::string error;
  Check(host.Start(&error), "CPUS_UNLOCK_WORKSTATION: provider, Advise " + error);
  Check(WaitFor(host, L"Please enter your PIN!"),
        "CPUS_UNLOCK_WORKSTATION: the PIN tile with the card present");
  SubmitPin(host, account, run, "CPUS_UNLOCK_WORKSTATION");
  CheckReleased(host, run, "CPUS_UNLOCK_WORKSTATION");
}

void RemovedAtPinTile(const Run& run) {
  OneAccount account(run.domain, run.user, run.password);
  logonui::Host host(run.get, Options(CPUS_LOGON, &account));
  std::string error;
  Check(host.Start(&error), "removal: provider, Advise " + error);
  Check(WaitFor(host, L"Please enter your PIN!"), "removal: the PIN tile");
  host.TypeText(Wide(run.pin.substr(0, 2).c_str()));
  Check(Request("remove"), "the card removed");
  Check(WaitFor(host, L"Please present your logon token!"), "removal: the message tile again");
  Check(!Shows(host, L"Please enter your PIN!"), "removal: the PIN tile is gone");
  Check(host.Outcomes().empty(), "removal: no serialization");
  CheckReleased(host, run, "removal");
}

}  // namespace

// LsaLookupAuthenticationPackage is imported by vornik.dll; the credential calls it looks up
// at run time, through GetProcAddress (StandInGetProcAddress).
static void InstallStandIns(HMODULE vornik) {
  void* previous = PatchImport(vornik, "Secur32.dll", "LsaLookupAuthenticationPackage",
                               reinterpret_cast<void*>(&StandInLsaLookupAuthenticationPackage));
  g_realLookup = reinterpret_cast<LookupFn>(previous);
  std::printf("stand-in secur32!LsaLookupAuthenticationPackage (\"Negotiate\" = %lu)%s\n",
              static_cast<unsigned long>(kStandInNegotiate),
              previous != nullptr ? "" : ": NOT IMPORTED");
  const bool lookup = PatchImport(vornik, "KERNEL32.dll", "GetProcAddress",
                                  reinterpret_cast<void*>(&StandInGetProcAddress)) != nullptr;
  for (const char* name : {"CredProtectW", "CredUnprotectW", "CredIsProtectedW"})
    std::printf("stand-in advapi32!%s (DPAPI, \"@@WS\" + hex)%s\n", name,
                lookup ? "" : ": GetProcAddress NOT IMPORTED");
  Check(previous != nullptr && lookup, "stand-ins installed in vornik.dll's import table");
}

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: logon_wine.exe FAMILY DOMAIN USER PASSWORD PIN\n");
    return 2;
  }
  std::printf("== %s\n", argv[1]);
  logonui::ProviderLibrary library;
  std::string error;
  if (!library.Load("vornik.dll", &error)) {
    std::printf("FAILED %s\n", error.c_str());
    return 1;
  }
  HMODULE vornik = GetModuleHandleW(L"vornik.dll");
  InstallStandIns(vornik);

  const std::string password = argv[4];
  Run run{library.GetClassObject(), library.CanUnloadNow(), Wide(argv[2]), Wide(argv[3]),
          logonui::SecretWString(password.begin(), password.end()), argv[5]};
  Logon(run);
  UnlockWorkstation(run);
  RemovedAtPinTile(run);
  CheckLog(run.pin, run.password);
  std::printf("%s: %d failed\n", argv[1], g_failures);
  return g_failures == 0 ? 0 : 1;
}
