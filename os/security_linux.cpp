// Privileges, access-control lists, sessions and the cursor here (os/security.h has what
// each does).
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "os/events.h"
#include "os/kernel_object.h"
#include "os/security.h"

namespace {

// Carries no data: its type alone lets AdjustTokenPrivileges tell a token handle from a handle to
// another kind of object.
class Token : public os::KernelObject {};

// An allocation of GetNamedSecurityInfoW or SetEntriesInAclW, freed with LocalFree.
struct Allocation {
  unsigned magic = 0x4C4F4341u;
};

// Windows' privilege names and their LUIDs (LowPart; HighPart 0).
struct Privilege {
  const wchar_t* name;
  DWORD luid;
};
// Searched from the front by LookupPrivilegeValueW. Each number is written out beside its name, so
// the order of entries does not matter.
constexpr Privilege kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2},     {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},      {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeMachineAccountPrivilege", 6},  {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},        {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},     {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},     {L"SeProfileSingleProcessPrivilege", 13},
    {L"SeIncreaseBasePriorityPrivilege", 14}, {L"SeCreatePagefilePrivilege", 15},
    {L"SeCreatePermanentPrivilege", 16}, {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},        {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},          {L"SeAuditPrivilege", 21},
    {L"SeSystemEnvironmentPrivilege", 22}, {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24}, {L"SeUndockPrivilege", 25},
    {L"SeSyncAgentPrivilege", 26},      {L"SeEnableDelegationPrivilege", 27},
    {L"SeManageVolumePrivilege", 28},   {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},   {L"SeTrustedCredManAccessPrivilege", 31},
    {L"SeRelabelPrivilege", 32},        {L"SeIncreaseWorkingSetPrivilege", 33},
    {L"SeTimeZonePrivilege", 34},       {L"SeCreateSymbolicLinkPrivilege", 35},
};

// Windows compares privilege names without regard to case.
bool SameName(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (std::towupper(*a) != std::towupper(*b)) return false;
  }
  // At least one string has ended here, so this is true only if both have. "SeTcb" against
  // "SeTcbPrivilege" compares the terminator with P and fails, so a prefix is no match.
  return *a == *b;
}

// A pseudo handle that InsertHandle never issued: OpenProcessToken recognises it by value alone.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// Existence is tested by opening an event of that name, so only events are found. Any failure to
// open counts as absent.
bool KernelObjectExists(LPCWSTR name) {
  if (name == nullptr || *name == L'\0') return false;
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (h == nullptr) return false;
  // Closed at once, so the test leaves no extra handle on the event.
  CloseHandle(h);
  return true;
}

// The mutex guards the whole state; every cursor function that reads or changes it takes the lock
// first.
struct Cursor {
  std::mutex mutex;
  os::CursorState state;
};
Cursor& TheCursor() {
  // Never deleted, so cursor calls made from static destructors at exit still find a live mutex.
  static Cursor* c = new Cursor;
  return *c;
}

// The handle is the resource number itself, not a pointer to anything. SetCursor relies on this to
// turn a handle back into a shape.
HCURSOR CursorHandle(DWORD id) { return reinterpret_cast<HCURSOR>(static_cast<ULONG_PTR>(id)); }

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcess; }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
  // A null or empty system name means this machine; any other is refused, as only the local table
  // can be searched.
  if (lpName == nullptr || lpLuid == nullptr || (lpSystemName != nullptr && *lpSystemName != L'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const Privilege& p : kPrivileges) {
    // "sedebugprivilege" matches the SeDebugPrivilege entry and gives LowPart 20, HighPart 0.
    if (SameName(p.name, lpName)) {
      lpLuid->LowPart = p.luid;
      lpLuid->HighPart = 0;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD /*DesiredAccess*/, PHANDLE TokenHandle) {
  if (TokenHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *TokenHandle = nullptr;
  // Only GetCurrentProcess's value is accepted. The output was set to null before this test, so a
  // caller sees no stale handle on failure.
  if (ProcessHandle != kCurrentProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  HANDLE h = os::InsertHandle(std::make_shared<Token>());
  if (h == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *TokenHandle = h;
  // Success sets the last error as well, so a code left by an earlier call is not taken for this
  // one's.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL /*DisableAllPrivileges*/,
                           PTOKEN_PRIVILEGES NewState, DWORD /*BufferLength*/,
                           PTOKEN_PRIVILEGES /*PreviousState*/, PDWORD ReturnLength) {
  // A null object and an object of another type both make the cast null. The pointer is only
  // tested, never kept, because the temporary that owns it ends with this condition.
  if (dynamic_cast<Token*>(os::LookupHandle(TokenHandle).get()) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (NewState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // PreviousState is never filled in, so the length reported for it is 0.
  if (ReturnLength != nullptr) *ReturnLength = 0;
  // The token holds none of them: the call succeeds and says so.
  SetLastError(ERROR_NOT_ALL_ASSIGNED);
  // TRUE alone does not mean the privilege was granted; callers have to read GetLastError as well.
  return TRUE;
}

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  if (pSessionId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::ifstream in("/proc/" + std::to_string(dwProcessId) + "/sessionid");
  // Wider than the result, and compared with 4294967295, Linux's mark for an unset audit session.
  // A file holding 3 gives session 3; one holding 4294967295 gives 0.
  unsigned long long id = 0;
  // Covers both a file that cannot be opened and one without a number. pSessionId is left
  // unwritten.
  if (!(in >> id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = id == 0xFFFFFFFFull ? 0 : static_cast<DWORD>(id);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                            SECURITY_INFORMATION /*SecurityInfo*/, PSID* ppsidOwner,
                            PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                            PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  // Every requested output is cleared before the first check, so each early return leaves nulls
  // and not the caller's old pointers. Errors are returned, not set as the last error.
  if (ppsidOwner != nullptr) *ppsidOwner = nullptr;
  if (ppsidGroup != nullptr) *ppsidGroup = nullptr;
  if (ppDacl != nullptr) *ppDacl = nullptr;
  if (ppSacl != nullptr) *ppSacl = nullptr;
  if (ppSecurityDescriptor != nullptr) *ppSecurityDescriptor = nullptr;
  if (pObjectName == nullptr) return ERROR_INVALID_PARAMETER;
  if (ObjectType != SE_KERNEL_OBJECT) return ERROR_NOT_SUPPORTED;
  if (!KernelObjectExists(pObjectName)) return ERROR_FILE_NOT_FOUND;
  // Allocated only after all checks pass and only if asked for, so failures leave nothing to free.
  // The caller owns it and releases it with LocalFree.
  if (ppSecurityDescriptor != nullptr) *ppSecurityDescriptor = new Allocation;
  return ERROR_SUCCESS;
}

DWORD SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries,
                       PACL /*OldAcl*/, PACL* NewAcl) {
  // Zero entries with a null list is valid. The entries are never read; only the count and the
  // pointer are checked.
  if (NewAcl == nullptr || (cCountOfExplicitEntries > 0 && pListOfExplicitEntries == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  *NewAcl = reinterpret_cast<PACL>(new Allocation);
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                            SECURITY_INFORMATION /*SecurityInfo*/, PSID, PSID, PACL, PACL) {
  if (pObjectName == nullptr) return ERROR_INVALID_PARAMETER;
  if (ObjectType != SE_KERNEL_OBJECT) return ERROR_NOT_SUPPORTED;
  return KernelObjectExists(pObjectName) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

HANDLE LocalFree(HANDLE hMem) {
  // Both allocating functions hand out a plain Allocation, which is why one cast serves both. A
  // pointer from anywhere else must not be passed here.
  delete static_cast<Allocation*>(hMem);
  return nullptr;
}

HWND GetWindow(HWND /*hWnd*/, UINT /*uCmd*/) {
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
  // The name is a number stored in a pointer and is never dereferenced. A real string's address
  // matches neither number and is refused.
  const auto id = reinterpret_cast<ULONG_PTR>(lpCursorName);
  if (hInstance != nullptr || (id != 32512 && id != 32514)) {
    SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
    return nullptr;
  }
  return CursorHandle(static_cast<DWORD>(id));
}

ULONG_PTR SetClassLongPtrW(HWND hWnd, int /*nIndex*/, LONG_PTR /*dwNewLong*/) {
  (void)hWnd;
  // Zero can also be a valid previous value on Windows, so the last error is what marks the
  // failure.
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

HCURSOR SetCursor(HCURSOR hCursor) {
  Cursor& c = TheCursor();
  std::lock_guard<std::mutex> lock(c.mutex);
  const DWORD previous = c.state.shape;
  c.state.shape = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(hCursor));
  // Shape 0 stands for no cursor. Starting fresh, setting the wait cursor returns null, and
  // setting the arrow next returns the handle 32514.
  return previous == 0 ? nullptr : CursorHandle(previous);
}

int ShowCursor(BOOL bShow) {
  Cursor& c = TheCursor();
  std::lock_guard<std::mutex> lock(c.mutex);
  // A counter, not a flag: from 0, two hides give -2 and need two shows to return to 0.
  c.state.showCount += bShow ? 1 : -1;
  return c.state.showCount;
}

BOOL GetCursorPos(LPPOINT lpPoint) {
  if (lpPoint == nullptr) return FALSE;
  Cursor& c = TheCursor();
  // The lock keeps x and y from the same SetCursorPos call.
  std::lock_guard<std::mutex> lock(c.mutex);
  *lpPoint = c.state.position;
  return TRUE;
}

BOOL SetCursorPos(int X, int Y) {
  Cursor& c = TheCursor();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Coordinates are stored as given, negative ones included, with no limit to a screen size.
  c.state.position = POINT{X, Y};
  return TRUE;
}

namespace os {
CursorState CurrentCursor() {
  Cursor& c = TheCursor();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Returns a copy made under the lock; later cursor calls do not change it.
  return c.state;
}
}  // namespace os
