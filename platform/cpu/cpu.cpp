/*
 * Works out how many CPUs the process may keep busy, with one implementation per platform. On
 * Linux the count starts from the affinity set, or from the reported hardware concurrency if the
 * set can't be read, and is then lowered to the CPU quota, found by looking up the process's
 * cgroup and reading the limit files there. Nothing is cached, so each call on Linux reads those
 * files again. A result is at least 1 on each platform.
 */
#include "platform/cpu/cpu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <unistd.h>
#endif

namespace halvex {

#if defined(__linux__)
namespace {

// A file that can't be opened and one that is empty both give false.
bool readLine(const std::string& path, char* line, size_t size) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  const bool ok = std::fgets(line, static_cast<int>(size), f) != nullptr;
  std::fclose(f);
  return ok;
}

// The cgroup path of this process for a v1 controller ("cpu") or, with an
// empty name, the v2 unified hierarchy.
std::string cgroupPath(const char* controller) {
  FILE* f = std::fopen("/proc/self/cgroup", "re");
  if (!f) return {};
  char line[4096];
  std::string found;
  while (std::fgets(line, sizeof line, f)) {
    // hierarchy-id:controller-list:path
    char* first = std::strchr(line, ':');
    char* second = first ? std::strchr(first + 1, ':') : nullptr;
    if (!second) continue;
    std::string list(first + 1, second);
    std::string path(second + 1);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    bool match = false;
    // A v2 line such as "0::/a/b" has nothing between its colons, so its controller list is empty.
    if (!*controller) {
      match = list.empty();
    } else {
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        // Compares whole entries: "cpu" matches in "cpu,cpuacct" but not in "cpuset".
        if (list.compare(start, end - start, controller) == 0) match = true;
        start = end + 1;
      }
    }
    if (match) {
      found = path;
      break;
    }
  }
  std::fclose(f);
  return found;
}

// CPUs the quota allows (rounded up), 0 when there is none. The tightest
// quota on the way from this process's group up to the root binds.
int quotaCpus() {
  int best = 0;
  auto consider = [&best](double quota, double period) {
    if (quota <= 0 || period <= 0) return;
    // A quota of 150000 per period of 100000 is 1.5 CPUs and gives 2; a quota of 50000 gives 1.
    const int n = std::max(1, static_cast<int>(std::ceil(quota / period)));
    if (best == 0 || n < best) best = n;
  };
  char line[256];
  std::string v2 = cgroupPath("");
  if (!v2.empty()) {
    for (std::string dir = v2;;) {
      if (readLine("/sys/fs/cgroup" + dir + "/cpu.max", line, sizeof line)) {
        char quota[64] = {};
        double period = 0;
        // The word max stands for no quota at this level; a parent group may still set one.
        if (std::sscanf(line, "%63s %lf", quota, &period) == 2 && std::strcmp(quota, "max") != 0)
          consider(std::atof(quota), period);
      }
      if (dir.empty() || dir == "/") break;
      const size_t slash = dir.find_last_of('/');
      // Goes one group up: "/a/b", then "/a", then "/", where the loop ends after reading.
      dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
  }
  std::string v1 = cgroupPath("cpu");
  if (!v1.empty()) {
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      char periodLine[256];
      const std::string dir = std::string(mount) + (v1 == "/" ? "" : v1);
      if (readLine(dir + "/cpu.cfs_quota_us", line, sizeof line) &&
          readLine(dir + "/cpu.cfs_period_us", periodLine, sizeof periodLine)) {
        consider(std::atof(line), std::atof(periodLine));  // -1: no quota
        break;
      }
    }
  }
  return best;
}

}  // namespace

bool processCpuSet(cpu_set_t* set) {
  CPU_ZERO(set);
  return sched_getaffinity(getpid(), sizeof *set, set) == 0 && CPU_COUNT(set) > 0;
}

int usableCpuCount() {
  cpu_set_t set;
  int n = processCpuSet(&set) ? CPU_COUNT(&set) : static_cast<int>(std::thread::hardware_concurrency());
  const int quota = quotaCpus();
  if (quota > 0 && quota < n) n = quota;
  // hardware_concurrency may return 0 when the count isn't known.
  return n > 0 ? n : 1;
}

#elif defined(__APPLE__)

int usableCpuCount() {
  int n = 0;
  size_t size = sizeof n;
  if (sysctlbyname("hw.activecpu", &n, &size, nullptr, 0) != 0 || n <= 0)
    n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

#else

int usableCpuCount() {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

#endif

}  // namespace halvex
