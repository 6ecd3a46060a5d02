// A host that destroys the instance and dlcloses the module, then lives on:
// the plug-in's threads (dispatch workers, the apply pool, the sources
// thread) must never run unmapped code, through their idle exit and a stop
// and continue of the process. A process of its own: the module stays
// mapped once loaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/private_home.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhost::Effect;
using testhost::Host;
using testhost::Image;

namespace {

// Threads of this process with that name.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// A child stops this process, waits until it is stopped, and continues it.
void stopAndContinueSelf() {
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child == 0) {
    kill(self, SIGSTOP);
    for (int i = 0; i < 20000 && stateOf(self) != 'T'; ++i) usleep(500);
    kill(self, SIGCONT);
    _exit(stateOf(self) == '?' ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
}

void renderSome(Host& host) {
  OfxStatus st = kOfxStatFailed;
  Effect* fx = host.createInstance(&st);
  ASSERT_EQ(st, kOfxStatOK);
  Image src(OfxRectI{0, 0, 320, 180}), dst(OfxRectI{0, 0, 320, 180});
  src.fill(0.2f, 0.4f, 0.6f, 1);
  fx->clip("Source")->image = &src;
  fx->clip("Output")->image = &dst;
  auto built = [] {
    std::ifstream log(privateLogFile());
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = 0; (at = text.find("HALVEX: encoder 320x180 rec709 8.0 Mb/s", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t before = built();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(host.render(fx, i, OfxRectI{0, 0, 320, 180}), kOfxStatOK);
  // The encoder is built off the render thread: streaming, then destroyed.
  ASSERT_TRUE(waitUntil([&] { return built() > before; }, 10s));
  ASSERT_EQ(host.destroyInstance(fx), kOfxStatOK);
}

TEST(Unload, HostLivesOnAfterDlcloseThroughIdleExitAndStopContinue) {
  {
    Host host;
    std::string err;
    ASSERT_TRUE(host.loadBundle(Host::defaultBundlePath(), false, &err)) << err;
    ASSERT_EQ(host.bootstrap(), kOfxStatOK);
    renderSome(host);
    ASSERT_GT(threadsNamed("halvex.worker"), 0);
    ASSERT_TRUE(host.unloadBundle());
  }
  const auto unloaded = std::chrono::steady_clock::now();
  // The workers' idle exit ran the code of a module that was gone.
  ASSERT_TRUE(waitUntil([] { return threadsNamed("halvex.worker") == 0; }, 20s));
  stopAndContinueSelf();
  EXPECT_EQ(threadsNamed("halvex.sources"), 1);
  // Five seconds in all after the unload, as a host that goes on working.
  std::this_thread::sleep_until(unloaded + 5s);
  stopAndContinueSelf();

  // A rescan loads it again: it streams as before.
  Host again;
  std::string err;
  ASSERT_TRUE(again.loadBundle(Host::defaultBundlePath(), false, &err)) << err;
  ASSERT_EQ(again.bootstrap(), kOfxStatOK);
  renderSome(again);
  ASSERT_TRUE(again.unloadBundle());
  std::ifstream log(privateLogFile());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  size_t encoders = 0;
  for (size_t at = 0; (at = text.find("HALVEX: encoder 320x180 rec709 8.0 Mb/s", at)) != std::string::npos; ++at)
    ++encoders;
  EXPECT_EQ(encoders, 2u) << text;
}

}  // namespace
