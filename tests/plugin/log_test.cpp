// The diagnostic log. Each case runs in a child process, since the log file
// is opened once per process.
#include <gtest/gtest.h>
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
  fs::path logPath() const { return home / "Library/Logs/HalvexOFX.log"; }
  fs::path home;
};

TEST_F(LogTest, WritesPrefixedFlushedLinesAndAppends) {
  fs::create_directories(home / "Library/Logs");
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
              fs::create_directories(home / "Library/Logs");
              qzLog("kept");
            }),
            0);
  EXPECT_EQ(readFile(logPath()), "HALVEX: kept\n");
}

TEST_F(LogTest, UnsetHomeUsesTmp) {
  // /tmp/Library/Logs is shared with the machine; only check that the call
  // neither fails nor writes under another path.
  ASSERT_EQ(inChild([&] {
              unsetenv("HOME");
              qzLog("no home");
            }),
            0);
  const fs::path tmpLog = "/tmp/Library/Logs/HalvexOFX.log";
  if (fs::exists(tmpLog.parent_path())) {
    EXPECT_NE(readFile(tmpLog).find("HALVEX: no home\n"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  fs::create_directories(home / "Library/Logs");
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
