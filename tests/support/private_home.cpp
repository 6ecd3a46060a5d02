/*
 * Creates a temporary HOME during static initialisation, aborts the process when that fails, and
 * removes the folder when static objects are destroyed.
 */
#include "private_home.h"

#include <stdlib.h>

#include <filesystem>

#include "tests/support/log_watch.h"

namespace {

struct Home {
  std::string path;
  Home() {
    path = halvex_test::makePrivateHome("halvex-test-home");
    if (path.empty()) abort();
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Home gHome;

}  // namespace

const std::string& privateHome() { return gHome.path; }

std::string privateLogFile() { return halvex_test::logFileIn(gHome.path); }
