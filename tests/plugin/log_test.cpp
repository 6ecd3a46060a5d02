// The diagnostic log. Each case runs in a child process, since the log file
// is opened once per process.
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

#include "plugin/log.h"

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
  return fs::path(home ? home : "/tmp").concat("/Library/Logs/HalvexOFX.log");
}

int inChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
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
  void makeLogFolder() const { fs::create_directories(logPath().parent_path()); }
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

TEST_F(LogTest, MissingFolderDropsMessagesUntilItAppears) {
  ASSERT_EQ(inChild([&] {
              setenv("HOME", home.c_str(), 1);
              qzLog("lost");
              makeLogFolder();
              qzLog("kept");
            }),
            0);
  EXPECT_EQ(readFile(logPath()), "HALVEX: kept\n");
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
    qzLog("before the folder");
    fs::create_directories(file.parent_path());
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
