#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/system/system.h"

static FILE* gLogFile = nullptr;

// The log folder may be shared (HOME unset gives /tmp): a symlink, a hard
// link or a FIFO planted under our name must never be written through.
// O_NONBLOCK keeps a planted FIFO from hanging the open.
static FILE* openLog() {
  const std::string folder = qzLogFolder();
  if (folder.empty()) return nullptr;
  const std::string path = folder + "/HalvexOFX.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, O_APPEND);
  FILE* f = fdopen(fd, "a");
  if (!f) close(fd);
  return f;
}

void qzLog(const char* fmt, ...) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  // Until an open succeeds every call tries again.
  if (!gLogFile && !(gLogFile = openLog())) return;
  std::fputs("HALVEX: ", gLogFile);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(gLogFile, fmt, ap);
  va_end(ap);
  std::fputc('\n', gLogFile);
  std::fflush(gLogFile);
}
