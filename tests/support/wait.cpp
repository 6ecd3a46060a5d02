/*
 * Gives the tests clock readings and waits; waitUntil() tries its condition again every 5 ms
 * against a steady-clock deadline, so a change of the system time neither stretches nor cuts a
 * wait.
 */
#include "tests/support/wait.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace halvex_test {

double steadyNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec - 978307200) + double(ts.tv_nsec) * 1e-9;
}

void sleepFor(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Tested ahead of the deadline, so even a timeout of 0 checks cond once.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace halvex_test
