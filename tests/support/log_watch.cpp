/*
 * Finds the log through the environment and reads it afresh for each query. A LogWatch stores only
 * the log's size in bytes at its creation, and its queries work on the text past that point.
 * Changing HOME or XDG_STATE_HOME moves later reads to another file, so makePrivateHome has to run
 * before a watch is made.
 */
#include "tests/support/log_watch.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace halvex_test {

std::string logFileIn(const std::string& home) {
#if defined(__APPLE__)
  return home + "/Library/Logs/HalvexOFX.log";
#else
  return home + "/.local/state/halvex/HalvexOFX.log";
#endif
}

std::string logFilePath() {
#if !defined(__APPLE__)
  const char* state = getenv("XDG_STATE_HOME");
  // Only an absolute XDG_STATE_HOME counts; a relative or empty one falls through to HOME.
  if (state && state[0] == '/') return std::string(state) + "/halvex/HalvexOFX.log";
#endif
  const char* home = getenv("HOME");
  return logFileIn(home ? home : "/tmp");
}

std::string makePrivateHome(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl itself, so from here on tmpl names the folder that was
  // made.
  if (!mkdtemp(tmpl.data())) return "";
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(logFileIn(tmpl)).parent_path(), ec);
  setenv("HOME", tmpl.c_str(), 1);
  // On Linux the log follows $XDG_STATE_HOME before HOME.
  unsetenv("XDG_STATE_HOME");
  return tmpl;
}

std::string logText() { return readText(logFilePath()); }

int countLines(const std::string& text, const std::string& fragment) {
  int n = 0;
  std::istringstream in(text);
  // A line counts once however often it holds the fragment.
  for (std::string line; std::getline(in, line);) n += line.find(fragment) != std::string::npos;
  return n;
}

LogWatch::LogWatch() : offset(logText().size()) {}

std::string LogWatch::text() const {
  const std::string all = logText();
  // A log that has not grown past the offset, or cannot be read, gives empty text.
  return offset < all.size() ? all.substr(offset) : std::string();
}

std::vector<std::string> LogWatch::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

int LogWatch::countLines(const std::string& fragment) const { return halvex_test::countLines(text(), fragment); }

size_t LogWatch::occurrences(const std::string& needle) const {
  const std::string t = text();
  size_t n = 0;
  // Stepping by one character also counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  return n;
}

bool LogWatch::waitForLines(const std::string& fragment, int n, int timeoutMs) const {
  return waitUntil([&] { return countLines(fragment) >= n; }, timeoutMs);
}

int LogWatch::lastConnectedFd() const {
  const std::string t = text();
  const std::string key = "HALVEX: client connected (fd ";
  const size_t at = t.rfind(key);
  // atoi stops at the closing bracket, so "12)" gives 12.
  return at == std::string::npos ? -1 : atoi(t.c_str() + at + key.size());
}

}  // namespace halvex_test
