// Export markers of the brisco library. Its classes are exported whole (every member), so
// that client programs use them as the library built them.
//
// Windows: dllexport while the library itself is compiled (BRISCO_BUILDING), dllimport in
// clients. Elsewhere: default visibility; the library's version script then keeps exactly
// the listed classes (deliverables/brisco.exports).
#pragma once

#if defined(_WIN32)
#if defined(BRISCO_BUILDING)
#define BRISCO_API __declspec(dllexport)
#else
#define BRISCO_API __declspec(dllimport)
#endif
#else
#define BRISCO_API __attribute__((visibility("default")))
#endif
