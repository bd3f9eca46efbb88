// The module's load and unload call DllMain, as the Windows loader does, with the module
// handle of the shared object (or program) that holds this code.
#include "os/bitmap.h"
#include "provider/dll.h"

namespace {

__attribute__((constructor)) void OnLoad() {
  DllMain(os::ModuleOfAddress(reinterpret_cast<const void*>(&OnLoad)), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void OnUnload() {
  DllMain(os::ModuleOfAddress(reinterpret_cast<const void*>(&OnLoad)), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
