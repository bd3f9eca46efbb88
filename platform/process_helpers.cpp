// Token privileges, the DACL entry on a named object, and the cursor pair.
#include "platform/process_helpers.h"

#include <cstring>

#include "os/events.h"
#include "platform/log.h"

namespace vornik {

bool SetPrivilege(LPCWSTR privilegeName) {
  LUID luid;
  if (!LookupPrivilegeValueW(nullptr, privilegeName, &luid)) {
    WriteLogF("SetPrivilege: LookupPrivilegeValue error: 0x%08x",
              static_cast<unsigned>(GetLastError()));
    return false;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    WriteLogF("SetPrivilege: OpenProcessToken error: 0x%08x",
              static_cast<unsigned>(GetLastError()));
    return false;
  }
  TOKEN_PRIVILEGES privileges;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const bool ok =
      AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr) != 0;
  if (!ok) {
    WriteLogF("SetPrivilege: AdjustTokenPrivileges error: 0x%08x",
              static_cast<unsigned>(GetLastError()));
  }
  CloseHandle(token);
  return ok;
}

DWORD AddAceToObjectsSecurityDescriptor(LPWSTR objectName, SE_OBJECT_TYPE objectType,
                                        LPWSTR trusteeName, TRUSTEE_FORM trusteeForm,
                                        DWORD accessRights, ACCESS_MODE accessMode,
                                        DWORD inheritance) {
  if (objectName == nullptr) return ERROR_INVALID_PARAMETER;
  PACL oldDacl = nullptr;
  PACL newDacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD result = GetNamedSecurityInfoW(objectName, objectType, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &oldDacl, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) {
    WriteLogF("AddAceToObjectsSecurityDescriptor: GetNamedSecurityInfo error: 0x%08x",
              static_cast<unsigned>(result));
  } else {
    EXPLICIT_ACCESS_W access;
    std::memset(&access, 0, sizeof(access));
    access.grfAccessPermissions = accessRights;
    access.grfAccessMode = accessMode;
    access.grfInheritance = inheritance;
    access.Trustee.pMultipleTrustee = nullptr;
    access.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    access.Trustee.TrusteeForm = trusteeForm;
    access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    access.Trustee.ptstrName = trusteeName;
    result = SetEntriesInAclW(1, &access, oldDacl, &newDacl);
    if (result != ERROR_SUCCESS) {
      WriteLogF("AddAceToObjectsSecurityDescriptor: SetEntriesInAcl error: 0x%08x",
                static_cast<unsigned>(result));
    } else {
      result = SetNamedSecurityInfoW(objectName, objectType, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, newDacl, nullptr);
      if (result != ERROR_SUCCESS) {
        WriteLogF("AddAceToObjectsSecurityDescriptor: SetNamedSecurityInfo error: 0x%08x",
                  static_cast<unsigned>(result));
      }
    }
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  if (newDacl != nullptr) LocalFree(newDacl);
  return result;
}

namespace {
void ShowCursorOver(HWND window, LPCWSTR shape) {
  HWND child = GetWindow(window, GW_CHILD);
  HCURSOR cursor = LoadCursorW(nullptr, shape);
  SetClassLongPtrW(child, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(cursor));
  SetCursor(cursor);
  ShowCursor(TRUE);
  // Moving by one pixel makes the new shape appear at once.
  POINT p;
  if (GetCursorPos(&p)) SetCursorPos(p.x + 1, p.y + 1);
}
}  // namespace

// IDC_WAIT and IDC_ARROW, named by number (the narrow macros differ between headers).
void ShowBusyCursor(HWND window) { ShowCursorOver(window, MAKEINTRESOURCEW(32514)); }
void ShowNormalCursor(HWND window) { ShowCursorOver(window, MAKEINTRESOURCEW(32512)); }

}  // namespace vornik
