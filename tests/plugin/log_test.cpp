// The diagnostic log. Each case runs in a child process, since the log file
// is opened once per process. On Linux the folder is $XDG_STATE_HOME/halvex,
// else $HOME/.local/state/halvex.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "log/log.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Where qzLog puts its file for a HOME value (null: HOME unset). The one
// place that knows the layout.
fs::path logFileFor(const char* home) {
  return fs::path(home ? home : "/tmp").concat("/.local/state/halvex/HalvexOFX.log");
}

int inChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a call that hangs fails the case instead of the run
    unsetenv("XDG_STATE_HOME");
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvex-log-XXXXXX";
    home = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home); }
  fs::path logPath() const { return logFileFor(home.c_str()); }
  fs::path logs() const { return logPath().parent_path(); }
  void makeLogFolder() const { fs::create_directories(logs()); }
  fs::path home;
};

TEST_F(LogTest, WritesPrefixedFlushedLinesAndAppends) {
  makeLogFolder();
  std::ofstream(logPath()) << "HALVEX: earlier\n";
  ASSERT_EQ(inChild([&] {
              setenv("HOME", home.c_str(), 1);
              qzLog("listening on port %u", 47810u);
              qzLog("two\nlines");
              qzLog("%s", "");
            }),
            0);
  ASSERT_EQ(inChild([&] {
              setenv("HOME", home.c_str(), 1);
              qzLog("second process");
            }),
            0);
  EXPECT_EQ(readFile(logPath()),
            "HALVEX: earlier\nHALVEX: listening on port 47810\nHALVEX: two\nlines\nHALVEX: \n"
            "HALVEX: second process\n");
}

// The folders that are missing are made, private to the user.
TEST_F(LogTest, MissingFoldersAreMadePrivate) {
  ASSERT_EQ(inChild([&] {
              setenv("HOME", home.c_str(), 1);
              umask(022);
              qzLog("kept");
            }),
            0);
  EXPECT_EQ(readFile(logPath()), "HALVEX: kept\n");
  for (const fs::path& folder : {home / ".local", home / ".local/state", logs()})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
}

// XDG_STATE_HOME wins when it is an absolute path; empty or relative it is
// ignored, as the XDG rules ask.
TEST_F(LogTest, StateHomeChoosesTheFolder) {
  struct Case {
    const char* state;  // nullptr: unset; "@" is replaced by the case's folder
    const char* expected;
  };
  const Case cases[] = {
      {"@/state", "state/halvex/HalvexOFX.log"},
      {"", ".local/state/halvex/HalvexOFX.log"},
      {"relative/state", ".local/state/halvex/HalvexOFX.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    fs::remove_all(home);
    fs::create_directories(home);
    std::string state = c.state;
    if (state.rfind("@", 0) == 0) state = home.string() + state.substr(1);
    ASSERT_EQ(inChild([&] {
                setenv("HOME", home.c_str(), 1);
                setenv("XDG_STATE_HOME", state.c_str(), 1);
                if (chdir(home.c_str()) != 0) _exit(5);
                qzLog("here");
              }),
              0);
    EXPECT_EQ(readFile(home / c.expected), "HALVEX: here\n");
    EXPECT_FALSE(fs::exists(home / "relative"));
  }
}

// The folder may be shared (HOME unset gives /tmp): whatever someone planted
// under the log's name is never written through, and the call never hangs.
// Once the plant is gone the log opens.
TEST_F(LogTest, PlantedFilesAreNeverWrittenThrough) {
  struct Plant {
    const char* name;
    void (*plant)(const fs::path& log, const fs::path& victim);
  };
  const Plant plants[] = {
      {"symlink", [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim, log); }},
      {"hard link", [](const fs::path& log, const fs::path& victim) { fs::create_hard_link(victim, log); }},
      {"fifo", [](const fs::path& log, const fs::path&) { ASSERT_EQ(mkfifo(log.c_str(), 0666), 0); }},
      {"someone else's file",
       [](const fs::path& log, const fs::path&) {
         std::ofstream(log) << "";
         // Tests run as root; as anyone else the plant is someone else's already.
         if (geteuid() == 0) {
           ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
         }
       }},
  };
  const fs::path victim = home / "victim";
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    fs::remove_all(logs());
    fs::create_directories(logs());
    std::ofstream(victim) << "";
    p.plant(logPath(), victim);
    if (std::string(p.name) == "someone else's file" && geteuid() != 0) continue;
    ASSERT_EQ(inChild([&] {
                setenv("HOME", home.c_str(), 1);
                qzLog("through");
                fs::remove(logPath());
                qzLog("after");
              }),
              0);
    EXPECT_EQ(fs::file_size(victim), 0u);
    EXPECT_EQ(readFile(logPath()), "HALVEX: after\n");
  }
}

// The host's children must not inherit the log.
TEST_F(LogTest, TheFileIsClosedOnExec) {
  ASSERT_EQ(inChild([&] {
              setenv("HOME", home.c_str(), 1);
              qzLog("open");
              int found = 0;
              for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                if (fs::read_symlink(e.path(), ec) != logPath()) continue;
                const int fd = std::stoi(e.path().filename().string());
                if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) _exit(3);
                ++found;
              }
              if (found != 1) _exit(4);
            }),
            0);
}

// The fallback folder is shared with the machine, so the child gets a /tmp
// of its own (a private mount namespace) and makes the folder there.
TEST_F(LogTest, UnsetHomeUsesTmp) {
  const int kNoNamespace = 77;
  const int rc = inChild([&] {
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kNoNamespace);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0)
      _exit(kNoNamespace);
    unsetenv("HOME");
    const fs::path file = logFileFor(nullptr);
    qzLog("no home");
    _exit(readFile(file) == "HALVEX: no home\n" ? 0 : 1);
  });
  if (rc == kNoNamespace) GTEST_SKIP() << "no private mount namespace here for a /tmp of its own";
  EXPECT_EQ(rc, 0) << "the line did not reach the fallback log alone";
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  makeLogFolder();
  const int kLines = 2000;
  ASSERT_EQ(inChild([&] {
              setenv("HOME", home.c_str(), 1);
              auto writer = [&](char c) {
                std::string body(200, c);
                for (int i = 0; i < kLines; ++i) qzLog("%s", body.c_str());
              };
              std::thread a(writer, 'a'), b(writer, 'b');
              a.join();
              b.join();
            }),
            0);
  std::istringstream in(readFile(logPath()));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 208u);
    ASSERT_EQ(line.substr(0, 8), "HALVEX: ");
    ASSERT_EQ(line.find_first_not_of(line[8], 8), std::string::npos) << line;
  }
  EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
