/*
 * Appends printf-style lines, each with a fixed prefix and a newline, to one log file, which the
 * first call able to open it leaves open for later calls; a lock keeps whole lines apart.
 */
#include "plugin/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

static FILE* gLogFile = nullptr;

void qzLog(const char* fmt, ...) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  if (!gLogFile) {
    const char* home = std::getenv("HOME");
    std::string path = home ? home : "/tmp";
    path += "/Library/Logs/HalvexOFX.log";
    gLogFile = std::fopen(path.c_str(), "a");
    // No folder is created; later calls retry until someone makes it.
    if (!gLogFile) return;
  }
  std::fputs("HALVEX: ", gLogFile);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(gLogFile, fmt, ap);
  va_end(ap);
  std::fputc('\n', gLogFile);
  // Flushed after each line, so a crash of the host process loses no finished line.
  std::fflush(gLogFile);
}
