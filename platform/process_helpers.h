// Process security and window helpers of the provider and the tiles: enabling a token
// privilege, granting an access right on a named object, and the wait / arrow cursor over
// the logon window while a card operation runs. Failures are logged and returned; callers
// go on without them.
#pragma once

#include "os/security.h"
#include "base/wintypes.h"

namespace vornik {

// True when the token adjustment succeeded (a privilege the token lacks is not reported:
// the call succeeds with ERROR_NOT_ALL_ASSIGNED as its last error).
bool SetPrivilege(LPCWSTR privilegeName);

// Merges one explicit-access entry into the object's DACL. 0 or the Windows error; 87 for
// a null objectName (without a log line).
DWORD AddAceToObjectsSecurityDescriptor(LPWSTR objectName, SE_OBJECT_TYPE objectType,
                                        LPWSTR trusteeName, TRUSTEE_FORM trusteeForm,
                                        DWORD accessRights, ACCESS_MODE accessMode,
                                        DWORD inheritance);

void ShowBusyCursor(HWND window);
void ShowNormalCursor(HWND window);

// The wait cursor over window for one card operation: shown when made, the arrow again on
// every way out. Keep() leaves the wait cursor up when the operation hands over to a later
// call that shows the arrow itself (a credential handed out: its ReportResult).
class BusyCursor {
 public:
  explicit BusyCursor(HWND window) : window_(window) { ShowBusyCursor(window_); }
  ~BusyCursor() {
    if (!kept_) ShowNormalCursor(window_);
  }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;

  void Keep() { kept_ = true; }

 private:
  HWND window_;
  bool kept_ = false;
};

}  // namespace vornik
