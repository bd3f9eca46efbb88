// The LSA and credential calls on Windows come from secur32, advapi32 and credui; nothing
// of ours is needed beyond linking them (os/CMakeLists.txt).
#include "os/lsa.h"
