#include "platform/system/system.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

static std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "/tmp";
}

#if defined(__APPLE__)

std::string qzLogFolder() { return homeFolder() + "/Library/Logs"; }

#else

// mkdir -p, each new level 0700 as the XDG base directory rules ask.
static bool makeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string qzLogFolder() {
  // A relative XDG_STATE_HOME is invalid and is ignored like an empty one.
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string folder = state && state[0] == '/' ? std::string(state) : homeFolder() + "/.local/state";
  folder += "/halvex";
  return makeFolders(folder) ? folder : std::string();
}

#endif

double qzMonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
