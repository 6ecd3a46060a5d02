#include "private_home.h"

#include <stdlib.h>

#include <filesystem>

namespace {

struct Home {
  std::string path;
  Home() {
    char tmpl[] = "/tmp/halvex-test-home-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    path = tmpl;
    std::filesystem::create_directories(path + "/Library/Logs");
    setenv("HOME", path.c_str(), 1);
    // On Linux the log goes to $XDG_STATE_HOME/halvex, else under HOME.
    unsetenv("XDG_STATE_HOME");
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Home gHome;

}  // namespace

const std::string& privateHome() { return gHome.path; }

std::string privateLogFile() {
#if defined(__APPLE__)
  return gHome.path + "/Library/Logs/HalvexOFX.log";
#else
  return gHome.path + "/.local/state/halvex/HalvexOFX.log";
#endif
}
