// The one guard that keeps exceptions out of calls shaped like Win32 and WinSCard calls.
//
// Those calls report every failure in their result (a status code, or a null or FALSE with
// the last error set); none may let an exception out, since their callers are C-shaped
// code across a DLL boundary. An implementation that allocates wraps its body once:
//
//   LONG Foo::SCardTransmit(...) {
//     return os::NoThrow(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&] { ... });
//   }
//
// std::bad_alloc (and std::length_error, which a container throws for a size it can never
// allocate) becomes the call's out-of-memory result; anything else its internal-failure
// result.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

namespace os {

template <typename R, typename F>
R NoThrow(R noMemory, R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    return noMemory;
  } catch (const std::length_error&) {
    return noMemory;
  } catch (...) {
    return failure;
  }
}

}  // namespace os
