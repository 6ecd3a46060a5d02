// What this process holds, read from /proc and from the allocator: the
// tests, the soak and the memory bench compare these before, during and after
// a stream.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVEX_TEST_SANITIZER_ALLOCATOR 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace halvex_test {

// Entries of a /proc folder, without "." and "..", and without the
// descriptor that reading /proc/self/fd itself opens.
inline std::vector<std::string> listDir(const char* path) {
  std::vector<std::string> names;
  DIR* d = opendir(path);
  if (!d) return names;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own && std::strcmp(path, "/proc/self/fd") == 0) continue;
    names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// The inode of the socket behind fd ("socket:[N]"), 0 when fd is no socket.
inline unsigned long socketInode(int fd) {
  char target[64] = {};
  const ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  unsigned long inode = 0;
  if (len > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) return inode;
  return 0;
}

// Whether any descriptor of the process still refers to that socket.
inline bool socketOpen(unsigned long inode) {
  for (const std::string& n : listDir("/proc/self/fd"))
    if (socketInode(std::atoi(n.c_str())) == inode) return true;
  return false;
}

inline int countFds() { return int(listDir("/proc/self/fd").size()); }
inline int countThreads() { return int(listDir("/proc/self/task").size()); }

// fd number -> what it points at ("socket:[123]", "/tmp/x/Library/Logs/...").
inline std::map<int, std::string> fdTargets() {
  std::map<int, std::string> out;
  for (const std::string& n : listDir("/proc/self/fd")) {
    char buf[512];
    const std::string p = "/proc/self/fd/" + n;
    ssize_t k = readlink(p.c_str(), buf, sizeof buf - 1);
    if (k < 0) continue;  // closed meanwhile
    buf[k] = 0;
    out[std::atoi(n.c_str())] = buf;
  }
  return out;
}

// Thread name -> how many threads carry it.
inline std::map<std::string, int> threadNames() {
  std::map<std::string, int> out;
  for (const std::string& n : listDir("/proc/self/task")) {
    std::ifstream in("/proc/self/task/" + n + "/comm");
    std::string name;
    if (!std::getline(in, name)) continue;  // exited meanwhile
    ++out[name];
  }
  return out;
}

inline uint64_t rssBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// RSS once the allocator has returned the free pages it keeps in its arenas:
// what stays is live data, fragmentation and non-heap mappings. glibc keeps
// freed chunks per thread arena, so raw RSS after a burst says more about
// which threads freed what than about what is still held.
inline uint64_t trimmedRssBytes() {
#ifndef HALVEX_TEST_SANITIZER_ALLOCATOR
  malloc_trim(0);
#endif
  return rssBytes();
}

// A "VmHWM:" or "VmRSS:" line of /proc/self/status, in bytes.
inline uint64_t statusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n, nullptr, 10) * 1024;
  return 0;
}

// Bytes the allocator has handed out and not had back: heap chunks in use
// plus mmapped chunks (glibc), or the sanitizer allocator's own count.
inline uint64_t allocatedBytes() {
#ifdef HALVEX_TEST_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
#endif
}

// glibc's arenas (one per thread that malloc could not give an idle one, up
// to eight per core); each keeps a little state that counts as in use.
inline int mallocArenas() {
#ifdef HALVEX_TEST_SANITIZER_ALLOCATOR
  return 0;
#else
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return 0;
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = buf; (p = std::strstr(p, "<heap nr=")); ++p) ++n;
  std::free(buf);
  return n;
#endif
}

inline const char* allocatorName() {
#ifdef HALVEX_TEST_SANITIZER_ALLOCATOR
  return "sanitizer allocated bytes";
#else
  return "mallinfo2 uordblks+hblkhd";
#endif
}

inline bool underSanitizer() {
#ifdef HALVEX_TEST_SANITIZER_ALLOCATOR
  return true;
#else
  return false;
#endif
}

inline double mib(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }
inline double mibSigned(int64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

}  // namespace halvex_test
