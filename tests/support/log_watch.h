// The product's log as a test sees it: the file under the process's HOME,
// and a watch that sees only the lines written after it was made.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace halvex_test {

// Where qzLog writes for a HOME; the one place that knows the layout.
std::string logFileIn(const std::string& home);
// The same for the HOME of this moment (unset: /tmp).
std::string logFilePath();
// A fresh folder under /tmp with the log's folder inside, made HOME; "" when
// it cannot be made.
std::string makePrivateHome(const char* prefix = "halvex-home");
std::string logText();
// Lines of text containing fragment.
int countLines(const std::string& text, const std::string& fragment);

class LogWatch {
 public:
  LogWatch();
  std::string text() const;
  std::vector<std::string> lines() const;
  // Lines containing fragment.
  int countLines(const std::string& fragment) const;
  // Occurrences of needle, several in one line counting apart.
  size_t occurrences(const std::string& needle) const;
  // Waits for n lines containing fragment.
  bool waitForLines(const std::string& fragment, int n = 1, int timeoutMs = 5000) const;
  // fd of the latest "client connected (fd N)" line, or -1.
  int lastConnectedFd() const;

 private:
  size_t offset;
};

// Follows the plug-in's log from a thread, stamping each line with the
// times of the read that found it and of the read before, so a log line
// can be placed between two moments.
struct LogLine {
  std::string text;
  double seenSteady, seenWall;  // start of the read that returned it
  double prevWall;              // start of the read before, which did not
};

class LogFollower {
 public:
  explicit LogFollower(const std::string& file) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    thread_ = std::thread([this] { run(); });
  }
  ~LogFollower() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Lines seen so far, from index `from`.
  std::vector<LogLine> since(size_t from) {
    std::lock_guard<std::mutex> lock(m_);
    if (from >= lines_.size()) return {};
    return std::vector<LogLine>(lines_.begin() + long(from), lines_.end());
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_.size();
  }
  // Drops what was read so far; indexes restart at 0.
  void forget() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
    lines_.shrink_to_fit();
  }
  // Waits for a line starting with prefix at index >= from; returns its index or -1.
  long waitFor(const std::string& prefix, size_t from, double timeout) {
    const double end = steadyNow() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_);
        for (size_t i = from; i < lines_.size(); ++i)
          if (lines_[i].text.rfind(prefix, 0) == 0) return long(i);
      }
      if (steadyNow() > end) return -1;
      sleepFor(0.005);
    }
  }

 private:
  void run() {
    std::string partial;
    char buf[8192];
    double prevWall = wallNow();
    while (!stop_) {
      const double sSteady = steadyNow(), sWall = wallNow();
      bool any = false;
      for (;;) {
        ssize_t n = fd_ >= 0 ? ::read(fd_, buf, sizeof buf) : 0;
        if (n <= 0) break;
        any = true;
        partial.append(buf, size_t(n));
      }
      if (any) {
        std::lock_guard<std::mutex> lock(m_);
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          lines_.push_back(LogLine{partial.substr(0, nl), sSteady, sWall, prevWall});
          partial.erase(0, nl + 1);
        }
      }
      prevWall = sWall;
      sleepFor(0.004);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<LogLine> lines_;
};

}  // namespace halvex_test
