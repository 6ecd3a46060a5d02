// Waiting for an event instead of sleeping for it.
#pragma once

#include <functional>

namespace halvex_test {

// Monotonic seconds.
double steadyNow();
// The engine's clock: seconds since 2001-01-01 UTC; frame pts are its
// microseconds.
double wallNow();
void sleepFor(double seconds);

// Polls cond until it holds or the timeout passes; whether it held.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 5000);

}  // namespace halvex_test
