// Checks shared by the DNS-SD tests: what avahi-browse sees, the log lines.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/server/support.h"

namespace halvex_test {

// A daemon shared with a loaded run answers late.
inline constexpr int kBrowseTimeoutMs = 10000;

// Unique per process, so that runs side by side never collide.
inline std::string uniqueName(const std::string& tag) {
  return "Halvex Test " + std::to_string(getpid()) + " " + tag;
}

// Must match the server's log line to the character. The closing newline keeps a search for port
// 4000 from matching a line about port 40001.
inline std::string registeredLine(const std::string& name, uint16_t port) {
  return "HALVEX: bonjour registered '" + name + "' port " + std::to_string(port) + "\n";
}

inline bool visibleWith(const std::string& name, uint16_t port, const std::string& w,
                        const std::string& h, const std::string& cs,
                        std::vector<BrowsedService>* last = nullptr) {
  return browseUntil(
      [&](const std::vector<BrowsedService>& list) {
        // One browse has to show the name, port and all four values together; a mix of old and new
        // values counts as not yet there.
        const BrowsedService* s = findService(list, name);
        return s && s->port == port && s->txtValue("v") == "1" && s->txtValue("w") == w &&
               s->txtValue("h") == h && s->txtValue("cs") == cs;
      },
      last, kBrowseTimeoutMs);
}

inline bool absent(const std::string& name) {
  // Polls, because a withdrawal takes a moment to reach a fresh browse.
  return browseUntil(
      [&](const std::vector<BrowsedService>& list) { return !findService(list, name); }, nullptr,
      kBrowseTimeoutMs);
}

struct SyncCall {
  std::function<void()> fn;
  static void run(void* p) { static_cast<SyncCall*>(p)->fn(); }
};

// Runs fn on the queue and waits for it, so the SyncCall can live on this stack and fn may capture
// locals by reference. Calling it from a block already running on the same serial queue would
// deadlock.
inline void onQueue(dispatch_queue_t q, std::function<void()> fn) {
  SyncCall c{std::move(fn)};
  dispatch_sync_f(q, &c, SyncCall::run);
}

inline std::string describe(const std::vector<BrowsedService>& list) {
  std::string s;
  for (const auto& b : list) {
    s += "[" + b.name + " :" + std::to_string(b.port);
    for (const auto& t : b.txt) s += " " + t;
    s += "] ";
  }
  return s.empty() ? "nothing" : s;
}

}  // namespace halvex_test
