// The plug-in lives inside the CPU set it is given: the process narrows its
// own affinity to two CPUs before the bundle is loaded (as taskset would),
// streams through the bundle, and then every thread of the process must be
// on those CPUs, with the pools sized for them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu/cpu.h"
#include "tools/picture/picture.h"
#include "tools/testhost/testhost.h"

namespace {

cpu_set_t gSet;  // the CPUs the process was narrowed to

struct ThreadInfo {
  int tid;
  std::string name;
  cpu_set_t cpus;
};

std::vector<ThreadInfo> threads() {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    ThreadInfo t{tid, {}, {}};
    char path[64], name[64] = {};
    std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
    if (FILE* f = std::fopen(path, "re")) {
      if (std::fgets(name, sizeof name, f)) t.name = name;
      std::fclose(f);
    }
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    if (sched_getaffinity(tid, sizeof t.cpus, &t.cpus) != 0) continue;  // ended meanwhile
    out.push_back(t);
  }
  closedir(dir);
  return out;
}

int countNamed(const std::string& name) {
  int n = 0;
  for (const ThreadInfo& t : threads()) n += t.name == name;
  return n;
}

std::string cpuList(const cpu_set_t& s) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &s)) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

template <typename F>
bool waitUntil(F done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(CpuSet, EveryThreadStaysInsideTheSetAndPoolsAreSizedForIt) {
  const int usable = halvex::usableCpuCount();
  ASSERT_LE(usable, CPU_COUNT(&gSet));

  testhost::Host host;
  std::string error;
  ASSERT_TRUE(host.loadBundle(testhost::Host::defaultBundlePath(), true, &error)) << error;
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  OfxStatus st = kOfxStatFailed;
  testhost::Effect* fx = host.createInstance(&st);
  ASSERT_EQ(st, kOfxStatOK);
  const int w = 640, h = 360;
  testhost::Image src(OfxRectI{0, 0, w, h}), dst(OfxRectI{0, 0, w, h});
  fx->clip("Source")->image = &src;
  fx->clip("Output")->image = &dst;
  picture::PanningTexture texture(w, h);
  long frame = 0;
  auto render = [&] {
    texture.fill(src.data, src.rowBytes / 4, frame++);
    return host.render(fx, 0, OfxRectI{0, 0, w, h});
  };

  // x265's threads carry the name once they are kept inside the set: its
  // pool of one per usable CPU and the one frame thread of a small picture.
  const int x265Threads = usable + 1;
  ASSERT_TRUE(waitUntil([&] {
    EXPECT_EQ(render(), kOfxStatOK);
    return countNamed("halvex.x265") >= x265Threads;
  })) << countNamed("halvex.x265") << " x265 threads";
  for (int i = 0; i < 25; ++i) ASSERT_EQ(render(), kOfxStatOK);

  std::map<std::string, int> byName;
  for (const ThreadInfo& t : threads()) {
    ++byName[t.name];
    cpu_set_t outside;
    CPU_XOR(&outside, &t.cpus, &gSet);
    CPU_AND(&outside, &outside, &t.cpus);
    EXPECT_EQ(0, CPU_COUNT(&outside)) << "thread " << t.tid << " (" << t.name << ") on CPUs " << cpuList(t.cpus)
                                      << ", the set is " << cpuList(gSet);
  }
  EXPECT_EQ(usable - 1, byName["halvex.apply"]);  // the caller makes the last one
  EXPECT_EQ(x265Threads, byName["halvex.x265"]);
  EXPECT_EQ(host.destroyInstance(fx), kOfxStatOK);
}

}  // namespace

int main(int argc, char** argv) {
  // Two CPUs of those we have, set while this is the only thread, so every
  // thread to come inherits them.
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&gSet);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &gSet);
      ++n;
    }
  if (sched_setaffinity(0, sizeof gSet, &gSet) != 0) {
    std::perror("sched_setaffinity");
    return 1;
  }
  char home[] = "/tmp/halvex-cpuset-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::system((std::string("rm -rf ") + home).c_str());
  return rc;
}
