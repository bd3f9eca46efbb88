// Cryptographically secure random bytes from the operating system (getrandom here,
// RtlGenRandom on Windows). For keys, nonces and challenges; never a seeded generator.
#pragma once

#include <cstddef>

namespace os {

// Fills length bytes at buffer. False only when the system source fails (the buffer is
// then zeroed, so a failure never hands out stale memory as random).
bool RandomBytes(void* buffer, size_t length);

}  // namespace os
