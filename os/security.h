// Process security, sessions and the mouse cursor in Windows' shapes: token privileges,
// the discretionary access-control list of a named object, the session of a process, and
// the cursor calls the tiles use around card operations.
//
// On Windows these are advapi32's, kernel32's and user32's own.
//
// Here (security_linux.cpp) there are no tokens, access-control lists or windows; the calls
// answer as Windows does for a process that holds none of the privileges asked for:
//   - LookupPrivilegeValueW knows the privilege names Windows defines (a fixed table with
//     Windows' LUID numbers); any other name fails with ERROR_NO_SUCH_PRIVILEGE.
//   - OpenProcessToken(GetCurrentProcess(), ...) gives a token handle (closed with
//     CloseHandle); AdjustTokenPrivileges succeeds and sets the last error to
//     ERROR_NOT_ALL_ASSIGNED: no privilege is ever held.
//   - GetNamedSecurityInfoW / SetNamedSecurityInfoW on SE_KERNEL_OBJECT find named events
//     of this process (os/events.h); an object that does not exist gives
//     ERROR_FILE_NOT_FOUND. There are no access checks, so a DACL read is empty and a DACL
//     written is accepted and not kept. SetEntriesInAclW builds a list that LocalFree frees.
//   - ProcessIdToSessionId gives the audit session of the process (/proc/PID/sessionid);
//     a process outside any session (a daemon) is in session 0; an unknown process fails
//     with ERROR_INVALID_PARAMETER.
//   - The cursor calls keep one process-wide cursor (shape, position, show count) that
//     tests can read; GetWindow finds no child window (there are no windows) and
//     SetClassLongPtrW on it fails with ERROR_INVALID_WINDOW_HANDLE.
#pragma once

#include "base/wintypes.h"

#ifdef _WIN32
#include <aclapi.h>
#else

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
typedef LUID* PLUID;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
typedef TOKEN_PRIVILEGES* PTOKEN_PRIVILEGES;

#define SE_PRIVILEGE_ENABLED 0x00000002u
#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_INVALID_WINDOW_HANDLE 1400L

HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                           PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                           PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

// Access control.
typedef struct ACL_* PACL;
typedef void* PSECURITY_DESCRIPTOR;
typedef void* PSID;
typedef DWORD SECURITY_INFORMATION;
#define DACL_SECURITY_INFORMATION 0x00000004u
#define NO_INHERITANCE 0x0u
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
  SE_LMSHARE,
  SE_KERNEL_OBJECT,
  SE_WINDOW_OBJECT,
};
enum TRUSTEE_FORM {
  TRUSTEE_IS_SID = 0,
  TRUSTEE_IS_NAME,
  TRUSTEE_BAD_FORM,
  TRUSTEE_IS_OBJECTS_AND_SID,
  TRUSTEE_IS_OBJECTS_AND_NAME,
};
enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER,
  TRUSTEE_IS_GROUP,
  TRUSTEE_IS_DOMAIN,
  TRUSTEE_IS_ALIAS,
  TRUSTEE_IS_WELL_KNOWN_GROUP,
};
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE };
enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS,
  SET_ACCESS,
  DENY_ACCESS,
  REVOKE_ACCESS,
  SET_AUDIT_SUCCESS,
  SET_AUDIT_FAILURE,
};

struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;
};
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
typedef EXPLICIT_ACCESS_W* PEXPLICIT_ACCESS_W;

DWORD GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                            SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup,
                            PACL* ppDacl, PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
DWORD SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries,
                       PACL OldAcl, PACL* NewAcl);
DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                            SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                            PACL pDacl, PACL pSacl);
// Frees what GetNamedSecurityInfoW and SetEntriesInAclW allocated; null is accepted.
HANDLE LocalFree(HANDLE hMem);

// Cursors and windows.
typedef struct HCURSOR__* HCURSOR;
struct POINT {
  LONG x;
  LONG y;
};
typedef POINT* LPPOINT;
#define GW_CHILD 5u
#define GCLP_HCURSOR (-12)
#ifndef MAKEINTRESOURCEW
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#endif
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_WAIT MAKEINTRESOURCEW(32514)

HWND GetWindow(HWND hWnd, UINT uCmd);
// The system cursors IDC_ARROW and IDC_WAIT (hInstance null); others fail.
HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
ULONG_PTR SetClassLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
HCURSOR SetCursor(HCURSOR hCursor);
int ShowCursor(BOOL bShow);
BOOL GetCursorPos(LPPOINT lpPoint);
BOOL SetCursorPos(int X, int Y);

namespace os {
// The cursor as the calls above left it (for tests): the shape's resource number (32512
// arrow, 32514 wait, 0 none set yet), the position and the show count.
struct CursorState {
  DWORD shape = 0;
  POINT position{0, 0};
  int showCount = 0;
};
CursorState CurrentCursor();
}  // namespace os

#endif  // _WIN32
