// What the plug-in opens in the host's process must not leak into the host's
// children: every descriptor that appears while it streams is close-on-exec.
// Sockets are the server's and are checked with it; here the rest (the log,
// the dispatch layer's epoll and timer descriptors).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <string>

#include "tests/support/private_home.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;
using testhost::Effect;
using testhost::Host;
using testhost::Image;

namespace {

std::map<int, std::string> descriptors() {
  std::map<int, std::string> out;
  const std::string listing = "/proc/" + std::to_string(getpid()) + "/fd";
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    // The listing's own descriptor is gone once it ends: its number is free
    // for the next open, and must not count as one that was there before.
    if (!ec && target != listing) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

bool waitForLog(const std::string& fragment) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(privateLogFile());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(fragment) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Descriptors, EveryOneOutsideTheServerIsClosedOnExec) {
  const auto before = descriptors();
  Host host;
  std::string err;
  ASSERT_TRUE(host.loadBundle(Host::defaultBundlePath(), false, &err)) << err;
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  OfxStatus st = kOfxStatFailed;
  Effect* fx = host.createInstance(&st);
  ASSERT_EQ(st, kOfxStatOK);
  Image src(OfxRectI{0, 0, 320, 180}), dst(OfxRectI{0, 0, 320, 180});
  src.fill(0.3f, 0.3f, 0.3f, 1);
  fx->clip("Source")->image = &src;
  fx->clip("Output")->image = &dst;
  ASSERT_EQ(host.render(fx, 0, OfxRectI{0, 0, 320, 180}), kOfxStatOK);
  ASSERT_EQ(host.render(fx, 1, OfxRectI{0, 0, 320, 180}), kOfxStatOK);
  // The advertisement's attempt ends in a line; what the DNS-SD library opens
  // on the way is settled by then.
  ASSERT_TRUE(waitForLog("HALVEX: bonjour "));

  std::set<std::string> seen;
  for (const auto& [fd, target] : descriptors()) {
    if (before.count(fd) || target.rfind("socket:", 0) == 0 || target == "/proc/self/fd") continue;
    seen.insert(target.rfind("anon_inode:", 0) == 0 ? target : fs::path(target).filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd << " -> " << target;
  }
  EXPECT_TRUE(seen.count("HalvexOFX.log")) << "the log was not among them";
  EXPECT_TRUE(seen.count("anon_inode:[eventpoll]"));
  EXPECT_TRUE(seen.count("anon_inode:[timerfd]"));
  ASSERT_EQ(host.destroyInstance(fx), kOfxStatOK);
}

}  // namespace
