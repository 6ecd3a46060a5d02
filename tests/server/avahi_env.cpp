/*
 * Finds or starts the avahi-daemon a test process talks to. Each accessor builds its own static
 * Holder on first use. The shared one looks for the fixture's files beside the bus socket and,
 * when there are none, starts a daemon in a temporary folder; the private one goes straight to
 * starting. The script's files tell the outcome: text in `unavailable` becomes skipReason, and
 * while that is empty a self-started daemon's bus address goes into the environment.
 */
#include "tests/server/avahi_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvex_test {

namespace {

// A missing file reads as an empty string, so the absence of `unavailable` gives an empty
// skipReason.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool makeFolder(AvahiEnv& env) {
  char tmpl[] = "/tmp/halvex-avahi-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    env.skipReason = "cannot make a temporary folder";
    return false;
  }
  env.dir = tmpl;
  return true;
}

struct Holder {
  AvahiEnv env;
  bool selfStarted = false;

  explicit Holder(bool own) {
    if (own) {
      if (!makeFolder(env)) return;
      // Set before the script runs, so that a start that fails halfway is still stopped and its
      // folder removed by the destructor.
      selfStarted = true;
      // A non-zero exit counts as a script failure only without `unavailable`; with it, the file's
      // text is the reason to skip.
      if (env.script("start-private", std::to_string(getpid())) != 0 &&
          !std::filesystem::exists(env.dir + "/unavailable")) {
        env.skipReason = "scripts/avahi-env.sh start-private failed";
        return;
      }
      env.skipReason = readFile(env.dir + "/unavailable");
      if (env.skipReason.empty())
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + env.dir + "/bus").c_str(), 1);
      return;
    }
    const char* bus = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string prefix = "unix:path=";
    if (bus && std::string(bus).rfind(prefix, 0) == 0) {
      const std::filesystem::path socket(std::string(bus).substr(prefix.size()));
      const std::string dir = socket.parent_path().string();
      if (std::filesystem::exists(dir + "/mode") || std::filesystem::exists(dir + "/unavailable")) {
        env.dir = dir;
        env.skipReason = readFile(dir + "/unavailable");
        return;
      }
    }
    // Not under the ctest fixture: bring one up for this process.
    if (!makeFolder(env)) return;
    selfStarted = true;
    if (env.script("start") != 0 && !std::filesystem::exists(env.dir + "/unavailable")) {
      env.skipReason = "scripts/avahi-env.sh start failed";
      return;
    }
    env.skipReason = readFile(env.dir + "/unavailable");
    if (env.skipReason.empty())
      setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + env.dir + "/bus").c_str(), 1);
  }

  ~Holder() {
    if (!selfStarted) return;
    env.script("stop");
    std::error_code ec;
    std::filesystem::remove_all(env.dir, ec);
  }
};

}  // namespace

std::string AvahiEnv::mode() const { return readFile(dir + "/mode"); }

int AvahiEnv::script(const std::string& command, const std::string& extra) const {
  const std::string cmd = std::string("bash '") + HALVEX_AVAHI_ENV_SCRIPT + "' " + command + " '" +
                          dir + "' " + extra + " >/dev/null 2>&1";
  const int rc = system(cmd.c_str());
  // A script ended by a signal has no exit status and gives -1, which callers see as non-zero.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const AvahiEnv& avahiEnv() {
  static Holder holder(false);
  return holder.env;
}

const AvahiEnv& privateAvahiEnv() {
  static Holder holder(true);
  return holder.env;
}

}  // namespace halvex_test
