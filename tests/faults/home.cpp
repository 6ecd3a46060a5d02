// qzLog opens its file on the first call of the process: give each test
// process a HOME of its own with a log folder before main runs.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct Home {
  std::string path;
  Home() {
    char tmpl[] = "/tmp/halvex-faults-home-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    path = tmpl;
    std::filesystem::create_directories(path + "/Library/Logs");
    setenv("HOME", path.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Home gHome;

}  // namespace
