/* winscard.dll for the Windows logon test under Wine: no code of its own, every export is
 * forwarded to the PC/SC bridge (vpcscbridge, a Winelib DLL) by the module definition. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
