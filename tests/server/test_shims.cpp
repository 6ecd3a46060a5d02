// The server against a socket layer that fails where machines do: no IPv6,
// a lost listen, accept out of descriptors. This binary interposes socket,
// bind, listen and accept4 for everything linked into it; each test arms
// the failure it wants.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "server/server.h"
#include "tests/server/support.h"

using namespace halvex_test;

namespace {

std::atomic<int> gRefuseV6Socket{0};  // errno to fail socket(AF_INET6) with
std::atomic<int> gRefuseV6Bind{0};    // errno to fail bind of an IPv6 address with
std::atomic<int> gLostListens{0};     // listens still to fail with EADDRINUSE
std::atomic<int> gAcceptFailures{0};  // accept4 calls still to fail with EMFILE
std::atomic<int> gAcceptCalls{0};

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Disarm {
  ~Disarm() {
    gRefuseV6Socket = 0;
    gRefuseV6Bind = 0;
    gLostListens = 0;
    gAcceptFailures = 0;
  }
};

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  static const auto real = next<int (*)(int, int, int)>("socket");
  if (domain == AF_INET6 && gRefuseV6Socket.load()) {
    errno = gRefuseV6Socket.load();
    return -1;
  }
  return real(domain, type, protocol);
}

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
  static const auto real = next<int (*)(int, const sockaddr*, socklen_t)>("bind");
  if (addr->sa_family == AF_INET6 && gRefuseV6Bind.load()) {
    errno = gRefuseV6Bind.load();
    return -1;
  }
  return real(fd, addr, len);
}

extern "C" int listen(int fd, int backlog) {
  static const auto real = next<int (*)(int, int)>("listen");
  for (int left = gLostListens.load(); left > 0;)
    if (gLostListens.compare_exchange_weak(left, left - 1)) {
      errno = EADDRINUSE;
      return -1;
    }
  return real(fd, backlog);
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  ++gAcceptCalls;
  for (int left = gAcceptFailures.load(); left > 0;)
    if (gAcceptFailures.compare_exchange_weak(left, left - 1)) {
      errno = EMFILE;
      return -1;
    }
  return real(fd, addr, len, flags);
}

// On a machine without IPv6 the stream still runs, over IPv4 on the same
// port rules, and the log says what failed.
TEST(ShimIPv6, RefusedIPv6FallsBackToAnIPv4Listener) {
  struct Case {
    std::atomic<int>* refuse;
    int err;
    const char* line;
  };
  const Case cases[] = {
      {&gRefuseV6Socket, EAFNOSUPPORT,
       "HALVEX: IPv6 listener failed (socket, errno 97), listening on IPv4\n"},
      {&gRefuseV6Bind, EADDRNOTAVAIL,
       "HALVEX: IPv6 listener failed (bind, errno 99), listening on IPv4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Disarm disarm;
    const LogMark log;
    const uint16_t first = freePortBlock(2);
    ASSERT_NE(first, 0);
    c.refuse->store(c.err);
    Server s({}, ServerPorts{first, 2});
    const uint16_t port = s.start();
    EXPECT_EQ(port, first);
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_TRUE(listeningHere(port));
    s.publish("Edit Bay", 1280, 720, 25.0, "rec709");
    Receiver r(port, true);
    auto m = r.next();
    ASSERT_TRUE(m) << r.error();
    EXPECT_EQ(m->kind, Message::Hello);
  }
}

// Another server's listen won the port after both bound it: the next port.
TEST(ShimPorts, ALostListenMovesOnToTheNextPort) {
  const Disarm disarm;
  const uint16_t first = freePortBlock(3);
  ASSERT_NE(first, 0);
  gLostListens = 1;
  Server s({}, ServerPorts{first, 3});
  EXPECT_EQ(s.start(), first + 1);
  EXPECT_TRUE(listeningHere(first + 1));
  EXPECT_FALSE(listeningHere(first));
}

// Out of descriptors the listener stays readable: the accept source pauses
// instead of spinning, says so at most five times, and takes the
// connection once accept works again.
TEST(ShimAccept, OutOfDescriptorsPausesTheListenerInsteadOfSpinning) {
  const Disarm disarm;
  const LogMark log;
  Server s({}, kQZSystemPort);
  ASSERT_NE(s.start(), 0);
  s.publish("Edit Bay", 1280, 720, 25.0, "rec709");
  const int callsBefore = gAcceptCalls.load();
  gAcceptFailures = 7;
  Receiver r(s.port());
  auto m = r.next(20000);
  ASSERT_TRUE(m) << r.error();
  EXPECT_EQ(m->kind, Message::Hello);
  EXPECT_EQ(gAcceptFailures.load(), 0);
  // Seven failures, the accept and the look that found the queue empty; a
  // spinning source would have made thousands of calls.
  EXPECT_LE(gAcceptCalls.load() - callsBefore, 7 + 4);
  EXPECT_EQ(log.count("HALVEX: accept failed (errno 24), trying again shortly\n"), 5u);
  EXPECT_TRUE(log.waitFor("HALVEX: client connected (fd "));
}

// A teardown while the source is paused waits for it and completes.
TEST(ShimAccept, TeardownWhilePausedCompletes) {
  const Disarm disarm;
  const LogMark log;
  auto s = std::make_unique<Server>(std::function<void()>{}, kQZSystemPort);
  ASSERT_NE(s->start(), 0);
  gAcceptFailures = 1000000;
  Receiver r(s->port());
  ASSERT_TRUE(log.waitFor("HALVEX: accept failed (errno 24)"));
  s.reset();
  EXPECT_FALSE(r.next());
}
