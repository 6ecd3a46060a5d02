// The one diagnostic channel: "HALVEX: " + message + "\n", appended to
// HalvexOFX.log in the user's log folder (qzLogFolder) and flushed at once.
// Any thread.
#pragma once

#if defined(__GNUC__)
#define QZ_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define QZ_PRINTF_LIKE(f, a)
#endif

void qzLog(const char* fmt, ...) QZ_PRINTF_LIKE(1, 2);
