// The logon screen's COM task allocator. As ole32 does on Windows, the host owns the one
// task allocator of the process: the provider library's CoTaskMemAlloc and CoTaskMemFree
// reach it (os/com.h, exported by vornik_logonui_exports), so the host knows every live
// block and can tell a string the provider allocated with CoTaskMemAlloc from any other
// pointer it hands out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace logonui::task {

// Whether p is a live block of the task allocator; *size (when asked for) is its size.
bool IsLive(const void* p, size_t* size = nullptr);
// Number of live blocks.
size_t LiveBlocks();
// Frees of pointers that are not live blocks (each one is refused, not freed), oldest
// first; Faults(from) gives those after the first `from`.
std::vector<std::string> Faults(size_t from = 0);
size_t FaultCount();

}  // namespace logonui::task
