// The server over real loopback sockets, with receivers that parse the stream.
#include <gtest/gtest.h>

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "server/server.h"
#include "tests/server/support.h"
#include "tests/support/proc_figures.h"

using namespace halvex_test;
using namespace std::chrono_literals;

namespace {

const std::string kEditBay = "Edit Bay";

std::unique_ptr<Server> startedServer(std::function<void()> onConnect = {}) {
  auto s = std::make_unique<Server>(std::move(onConnect), kQZSystemPort);
  if (s->start() == 0) ADD_FAILURE() << "start failed";
  return s;
}

bool waitConnected(const LogMark& log, size_t n) {
  return log.waitFor("HALVEX: client connected (fd ", n);
}

void sendPayload(Server& s, uint64_t n, size_t size, bool key) {
  const std::vector<uint8_t> p = framePayload(n, size);
  s.sendFrame(p.data(), p.size(), key, n);
}

// The socket behind a descriptor, to tell when the server has closed it.
std::string fdTarget(int fd) {
  char link[PATH_MAX] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, size_t(n)) : std::string();
}

}  // namespace

// --- Connections and what each receiver sees --------------------------------------

TEST(ServerStream, IPv4AndIPv6ReceiversShareTheListener) {
  auto s = startedServer();
  s->publish(kEditBay, 1920, 1080, 25.0, "rec709");
  Receiver v4(s->port(), true), v6(s->port(), false);
  ASSERT_TRUE(v4.connected()) << v4.error();
  ASSERT_TRUE(v6.connected()) << v6.error();
  const std::vector<uint8_t> hello = buildHello(buildMetadataJSON(kEditBay, 1920, 1080, 25.0, "rec709"));
  for (Receiver* r : {&v4, &v6}) {
    auto m = r->next();
    ASSERT_TRUE(m) << r->error();
    EXPECT_EQ(m->kind, Message::Hello);
    EXPECT_EQ(m->raw, hello);
  }
}

TEST(ServerStream, EarlyReceiverGetsMetadataLateOneTheHello) {
  auto s = startedServer();
  EXPECT_FALSE(s->hasClients());
  Receiver early(s->port());
  ASSERT_TRUE(waitUntil([&] { return s->hasClients(); }));
  s->publish(kEditBay, 1920, 1080, 25.0, "rec709");
  const std::string json = buildMetadataJSON(kEditBay, 1920, 1080, 25.0, "rec709");

  auto m = early.next();
  ASSERT_TRUE(m) << early.error();
  EXPECT_EQ(m->kind, Message::Metadata);
  EXPECT_EQ(m->raw.size(), 121u);
  EXPECT_EQ(m->raw, buildMetadataMessage(json));

  Receiver late(s->port());
  m = late.next();
  ASSERT_TRUE(m) << late.error();
  EXPECT_EQ(m->kind, Message::Hello);
  EXPECT_EQ(m->raw.size(), 125u);
  EXPECT_EQ(m->raw, buildHello(json));
}

// Receivers join while frames fan out and a second publish happens: each
// late one starts with a hello, gets the second metadata only if its hello
// was the first one, and sees every frame from its first keyframe on.
TEST(ServerStream, JoinersWhileFramesFanOut) {
  const LogMark log;
  auto s = startedServer();
  Receiver early(s->port());
  ASSERT_TRUE(waitConnected(log, 1));
  const std::string j1 = buildMetadataJSON("One", 1280, 720, 50.0, "rec709");
  const std::string j2 = buildMetadataJSON("Two", 1920, 1080, 25.0, "rec2100pq");
  s->publish("One", 1280, 720, 50.0, "rec709");

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> last{0};
  std::thread pump([&] {
    for (uint64_t n = 1; !stop.load(); ++n) {
      sendPayload(*s, n, 700, n % 7 == 1);
      if (n == 150) s->publish("Two", 1920, 1080, 25.0, "rec2100pq");
      last.store(n);
      std::this_thread::sleep_for(300us);
    }
  });
  std::vector<std::unique_ptr<Receiver>> late;
  for (int i = 0; i < 8; ++i) {
    late.push_back(std::make_unique<Receiver>(s->port(), i % 2 == 0));
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(waitConnected(log, 9));
  ASSERT_TRUE(waitUntil([&] { return last.load() > 300; }, 10000));
  stop.store(true);
  pump.join();
  const uint64_t final = last.load() + 1;
  sendPayload(*s, final, 700, true);

  auto check = [&](Receiver& r, bool isEarly) {
    auto m = r.next();
    ASSERT_TRUE(m) << r.error();
    bool sawTwo = false;
    if (isEarly) {
      ASSERT_EQ(m->kind, Message::Metadata);
      EXPECT_EQ(m->json, j1);
    } else {
      ASSERT_EQ(m->kind, Message::Hello);
      ASSERT_TRUE(m->json == j1 || m->json == j2) << m->json;
      sawTwo = m->json == j2;
    }
    uint64_t expect = 0;
    size_t frames = 0;
    for (;;) {
      m = r.next();
      ASSERT_TRUE(m) << r.error();
      ASSERT_NE(m->kind, Message::Hello);
      if (m->kind == Message::Metadata) {
        EXPECT_EQ(m->json, j2);
        EXPECT_FALSE(sawTwo) << "second metadata twice, or after its hello";
        sawTwo = true;
        continue;
      }
      if (frames == 0) {
        EXPECT_TRUE(m->keyframe) << "first frame " << m->pts;
      } else {
        EXPECT_EQ(m->pts, expect);
      }
      EXPECT_EQ(m->payload, framePayload(m->pts, 700));
      expect = m->pts + 1;
      ++frames;
      if (m->pts == final) break;
    }
    EXPECT_TRUE(sawTwo) << "neither the second hello nor the second metadata";
    EXPECT_GT(frames, 1u);
  };
  check(early, true);
  for (auto& r : late) check(*r, false);
}

TEST(ServerStream, FramesWaitForAKeyframe) {
  auto s = startedServer();
  Receiver r(s->port());
  ASSERT_TRUE(waitUntil([&] { return s->hasClients(); }));
  sendPayload(*s, 1, 100, false);
  sendPayload(*s, 2, 100, false);
  sendPayload(*s, 3, 120, true);
  sendPayload(*s, 4, 100, false);
  sendPayload(*s, 5, 100, false);

  // In order on the connection: had 1 or 2 been sent, they would come first.
  for (uint64_t pts : {3, 4, 5}) {
    auto m = r.next();
    ASSERT_TRUE(m) << r.error();
    ASSERT_EQ(m->kind, Message::Frame);
    EXPECT_EQ(m->pts, pts);
    EXPECT_EQ(m->keyframe, pts == 3);
    EXPECT_EQ(m->raw.size(), 24 + m->payload.size());
    EXPECT_EQ(m->payload, framePayload(pts, pts == 3 ? 120 : 100));
  }
  s.reset();
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.error(), "eof");
}

// --- Back-pressure -------------------------------------------------------------------

// The first frame parks the client's queue in a send that cannot finish
// (nobody reads); what is queued behind it is exactly the backlog. Then one
// more message is queued.
static void queueBehindABacklog(uint64_t backlog, bool dropsAtNext) {
  const LogMark log;
  auto s = startedServer();
  Receiver r(s->port(), true, 4096);
  ASSERT_TRUE(waitUntil([&] { return s->hasClients(); }));
  const int fd = log.lastConnectedFd();

  const size_t chunk = 16u << 20;
  std::vector<std::vector<uint8_t>> payloads;
  payloads.emplace_back(chunk - 24, uint8_t(0xA0));
  s->sendFrame(payloads[0].data(), payloads[0].size(), true, 0);
  ASSERT_TRUE(waitUntil([&] { return r.pending() > 0; }));

  uint64_t left = backlog;
  for (uint64_t i = 1; i <= 4; ++i) {
    const size_t msg = i < 4 ? chunk : size_t(left);
    payloads.emplace_back(msg - 24, uint8_t(0xA0 + i));
    s->sendFrame(payloads.back().data(), payloads.back().size(), false, i);
    left -= msg;
  }
  ASSERT_EQ(left, 0u);
  payloads.push_back(framePayload(5, 100));
  s->sendFrame(payloads.back().data(), payloads.back().size(), false, 5);

  const std::string dropLine = "HALVEX: client fd " + std::to_string(fd) + " too slow, dropping (127.0.0.1:" +
                               std::to_string(r.localPort()) + ", stayed ";
  if (dropsAtNext) {
    EXPECT_TRUE(log.waitFor(dropLine));
    EXPECT_FALSE(s->hasClients());
    EXPECT_TRUE(r.waitEOF(10000));
    return;
  }
  EXPECT_TRUE(s->hasClients());
  EXPECT_EQ(log.count("too slow"), 0u);
  for (uint64_t i = 0; i <= 5; ++i) {
    auto m = r.next(20000);
    ASSERT_TRUE(m) << r.error() << " at frame " << i;
    EXPECT_EQ(m->pts, i);
    EXPECT_TRUE(m->payload == payloads[i]) << "frame " << i;
  }
  EXPECT_TRUE(s->hasClients());
}

TEST(ServerBackpressure, Exactly64MiBWaitingStillTakesTheNextMessage) {
  queueBehindABacklog(67108864, false);
}

TEST(ServerBackpressure, OneByteMoreWaitingDropsTheClient) { queueBehindABacklog(67108865, true); }

TEST(ServerClients, ClosedReceiverIsMarkedDeadWithALineThenReaped) {
  const LogMark log;
  auto s = startedServer();
  Receiver r(s->port());
  ASSERT_TRUE(waitUntil([&] { return s->hasClients(); }));
  const int fd = log.lastConnectedFd();
  ASSERT_GE(fd, 0);
  const std::string socketName = fdTarget(fd);
  ASSERT_NE(socketName.find("socket:"), std::string::npos);
  sendPayload(*s, 1, 50, true);
  ASSERT_TRUE(r.next());
  const std::string peer = "127.0.0.1:" + std::to_string(r.localPort());
  r.close();

  // A failing write marks it dead; until a frame or an accept reaps it, it
  // is still listed (its socket still open) yet no longer counts.
  uint64_t n = 2;
  ASSERT_TRUE(waitUntil([&] {
    sendPayload(*s, n++, 50, true);
    std::this_thread::sleep_for(20ms);
    return !s->hasClients();
  }));
  EXPECT_EQ(fdTarget(fd), socketName);
  // It read all it was sent, so its close was an orderly one.
  EXPECT_TRUE(log.waitFor("HALVEX: client gone: EOF (fd " + std::to_string(fd) + ", " + peer + ", stayed "));
  EXPECT_EQ(log.count("client gone"), 1u);
  EXPECT_EQ(log.count("HALVEX: client connected (fd " + std::to_string(fd) + ") from " + peer + "\n"), 1u);

  sendPayload(*s, n++, 50, true);
  EXPECT_TRUE(waitUntil([&] { return fdTarget(fd) != socketName; }));
  EXPECT_FALSE(s->hasClients());
}

TEST(ServerClients, OthersKeepEveryFrameWhileOneIsSlow) {
  const LogMark log;
  auto s = startedServer();
  Receiver slow(s->port(), true, 4096);
  std::vector<std::unique_ptr<Receiver>> fast;
  for (int i = 0; i < 3; ++i) fast.push_back(std::make_unique<Receiver>(s->port()));
  ASSERT_TRUE(waitConnected(log, 4));

  const uint64_t frames = 300;
  const size_t size = 64 * 1024;
  std::vector<std::thread> readers;
  std::vector<uint64_t> got(fast.size(), 0);
  std::vector<bool> intact(fast.size(), true);
  for (size_t i = 0; i < fast.size(); ++i)
    readers.emplace_back([&, i] {
      for (uint64_t n = 0; n < frames; ++n) {
        auto m = fast[i]->next(20000);
        if (!m || m->pts != n || m->payload != framePayload(n, size)) {
          intact[i] = false;
          return;
        }
        ++got[i];
      }
    });
  for (uint64_t n = 0; n < frames; ++n) sendPayload(*s, n, size, n % 30 == 0);
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_TRUE(intact[i]) << "receiver " << i;
    EXPECT_EQ(got[i], frames) << "receiver " << i;
  }
  EXPECT_EQ(log.count("too slow"), 0u);
  EXPECT_TRUE(s->hasClients());
}

// onConnect runs after the hello was queued and without the server mutex:
// it may call back into the server (a held mutex would deadlock here).
TEST(ServerClients, OnConnectFollowsTheHelloWithoutTheLock) {
  Server* server = nullptr;
  std::atomic<int> calls{0};
  auto s = std::make_unique<Server>([&] {
    EXPECT_TRUE(server->hasClients());
    sendPayload(*server, 77, 32, true);
    ++calls;
  }, kQZSystemPort);
  server = s.get();
  ASSERT_NE(s->start(), 0);
  s->publish(kEditBay, 1920, 1080, 25.0, "rec709");
  Receiver r(s->port());
  auto m = r.next();
  ASSERT_TRUE(m) << r.error();
  EXPECT_EQ(m->kind, Message::Hello);
  m = r.next();
  ASSERT_TRUE(m) << r.error();
  EXPECT_EQ(m->kind, Message::Frame);
  EXPECT_EQ(m->pts, 77u);
  // The frame may overtake the callable's last step.
  EXPECT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  EXPECT_EQ(calls.load(), 1);

  Server quiet({}, kQZSystemPort);
  ASSERT_NE(quiet.start(), 0);
  Receiver q(quiet.port());
  EXPECT_TRUE(waitUntil([&] { return quiet.hasClients(); }));
}

// --- Teardown ---------------------------------------------------------------------

TEST(ServerTeardown, ShutsEveryClientDownAndClosesThePort) {
  const LogMark log;
  auto s = startedServer();
  const uint16_t port = s->port();
  s->publish(kEditBay, 1920, 1080, 25.0, "rec709");
  Receiver a(port), b(port, false), slow(port, true, 4096);
  ASSERT_TRUE(waitConnected(log, 3));
  // The slow one is left blocked in a send that teardown must break.
  sendPayload(*s, 1, 8u << 20, true);
  ASSERT_TRUE(waitUntil([&] { return slow.pending() > 0; }));
  EXPECT_TRUE(listeningHere(port));
  s.reset();
  EXPECT_FALSE(listeningHere(port));
  EXPECT_TRUE(a.waitEOF());
  EXPECT_TRUE(b.waitEOF());
  EXPECT_TRUE(slow.waitEOF());
}

TEST(ServerTeardown, WaitsForARunningOnConnect) {
  Server* server = nullptr;
  std::atomic<bool> entered{false}, finished{false};
  auto s = std::make_unique<Server>([&] {
    entered.store(true);
    std::this_thread::sleep_for(300ms);
    // Still a live server: state and queues are released only afterwards.
    server->hasClients();
    server->publish("late", 640, 360, 30.0, "rec709");
    finished.store(true);
  }, kQZSystemPort);
  server = s.get();
  ASSERT_NE(s->start(), 0);
  Receiver r(s->port());
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  s.reset();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(r.waitEOF());
}

TEST(ServerTeardown, NeverStartedServerPublishesAndGoes) {
  const LogMark log;
  {
    Server s({});
    EXPECT_EQ(s.port(), 0);
    s.publish(kEditBay, 1920, 1080, 25.0, "rec709");
    const std::vector<uint8_t> p = framePayload(1, 10);
    s.sendFrame(p.data(), p.size(), true, 1);
    EXPECT_FALSE(s.hasClients());
  }
  EXPECT_EQ(log.count("listening on port"), 0u);
}

TEST(ServerTeardown, DestroyWhileReceiversComeAndGo) {
  for (int round = 0; round < 12; ++round) {
    std::atomic<int> connects{0};
    auto s = startedServer([&] { ++connects; });
    const uint16_t port = s->port();
    s->publish("Stress", 1280, 720, 60.0, "rec709");
    std::atomic<bool> go{true};
    std::thread churn([&, port] {
      while (go.load()) {
        Receiver r(port, connects.load() % 2 == 0);
        if (r.connected()) r.next(20);
      }
    });
    for (uint64_t n = 0; n < 40; ++n) sendPayload(*s, n, 2000, n % 5 == 0);
    s.reset();
    go.store(false);
    churn.join();
  }
}

// --- Ports of its own ---------------------------------------------------------------

// Two engines of one process starting at once on one range: with
// SO_REUSEADDR both may bind a port, and the one whose listen loses must go
// on to the next port instead of giving up.
TEST(ServerRange, TwoServersStartingTogetherBothListen) {
  for (int round = 0; round < 20; ++round) {
    const uint16_t first = freePortBlock(2);
    ASSERT_NE(first, 0);
    std::atomic<int> ready{0};
    uint16_t ports[2] = {0, 0};
    std::unique_ptr<Server> servers[2];
    for (auto& srv : servers) srv = std::make_unique<Server>(std::function<void()>{}, ServerPorts{first, 2});
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::thread([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        ports[i] = servers[i]->start();
      });
    for (auto& th : t) th.join();
    ASSERT_NE(ports[0], 0) << "round " << round;
    ASSERT_NE(ports[1], 0) << "round " << round;
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_TRUE(listeningHere(ports[0]));
    EXPECT_TRUE(listeningHere(ports[1]));
  }
}

// --- Descriptors and child processes --------------------------------------------------

// A host that starts a helper while streaming hands it none of our sockets:
// after the destroy nothing listens on the port and the child holds no socket.
TEST(ServerDescriptors, ChildStartedDuringPlaybackHoldsNoneOfOurSockets) {
  const LogMark log;
  auto s = startedServer();
  const uint16_t port = s->port();
  Receiver r(port);
  s->waitForConnects();
  sendPayload(*s, 1, 1000, true);
  ASSERT_TRUE(r.next()) << r.error();

  // No publish and a child environment of its own: the advertisement's
  // setenv would race with a read of environ here.
  pid_t child = -1;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  char* envp[] = {nullptr};
  ASSERT_EQ(posix_spawn(&child, sleepPath, nullptr, nullptr, argv, envp), 0);
  const std::vector<std::string> held = socketsOf(child);
  s.reset();
  EXPECT_TRUE(held.empty()) << held.size() << " sockets, the first " << held[0];
  EXPECT_TRUE(r.waitEOF());
  Receiver late(port);
  EXPECT_FALSE(late.connected()) << "something still listens on port " << port;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// --- The receiver limit -------------------------------------------------------------

TEST(ServerLimit, ConnectionsBeyondTheLimitAreClosedBeforeAnyHello) {
  const LogMark log;
  auto s = startedServer();
  s->publish(kEditBay, 1280, 720, 25.0, "rec709");
  std::vector<std::unique_ptr<Receiver>> in;
  // Four hosts, each within its share.
  for (int i = 0; i < kQZMaxReceivers; ++i) {
    in.push_back(std::make_unique<Receiver>(s->port(), true, 0, uint8_t(10 + i % 4)));
    ASSERT_TRUE(in.back()->next()) << "receiver " << i << ": " << in.back()->error();
  }
  uint16_t firstExtra = 0;
  for (int i = 0; i < 7; ++i) {
    Receiver extra(s->port(), true, 0, 2);
    ASSERT_TRUE(extra.connected()) << extra.error();
    if (i == 0) firstExtra = extra.localPort();
    EXPECT_FALSE(extra.next());
    EXPECT_EQ(extra.error(), "eof") << "refused connection " << i;
  }
  EXPECT_TRUE(log.waitFor("HALVEX: client refused from 127.0.0.2:" + std::to_string(firstExtra) +
                          ": 64 receivers already\n"));
  EXPECT_TRUE(log.waitFor(": 64 receivers already\n", 5));
  s->waitForConnects();
  EXPECT_EQ(log.count("client refused"), 5u);  // at most five per process
  EXPECT_EQ(log.count("client connected"), size_t(kQZMaxReceivers));
  // Those in keep every frame.
  for (uint64_t n = 1; n <= 3; ++n) sendPayload(*s, n, 500, n == 1);
  for (auto& r : in)
    for (uint64_t n = 1; n <= 3; ++n) {
      auto m = r->next();
      ASSERT_TRUE(m) << r->error();
      EXPECT_EQ(m->pts, n);
    }
}

// Receivers that have gone while nothing was written to them (so no write
// failed) are found when a connection arrives at the limit, while several
// threads connect and close at the limit all the time.
TEST(ServerLimit, GoneReceiversDoNotKeepARealOneOutDuringChurn) {
  const LogMark log;
  auto s = startedServer();
  const uint16_t port = s->port();
  s->publish(kEditBay, 1280, 720, 25.0, "rec709");
  {
    std::vector<std::unique_ptr<Receiver>> gone;
    for (int i = 0; i < kQZMaxReceivers; ++i)
      gone.push_back(std::make_unique<Receiver>(port, true, 0, uint8_t(10 + i % 4)));
    s->waitForConnects();
    ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd ", size_t(kQZMaxReceivers)));
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> churned{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t)
    churn.emplace_back([&] {
      while (!stop.load()) {
        Receiver r(port);
        ++churned;
      }
    });
  ASSERT_TRUE(waitUntil([&] { return churned.load() > 2000; }, 30000));
  // Churners that were taken in and closed are gone too; a refusal is
  // possible only in the moment when all 64 looked live.
  bool admitted = false;
  std::unique_ptr<Receiver> real;
  for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
    real = std::make_unique<Receiver>(port, true, 0, 2);
    auto m = real->next(10000);
    admitted = m && m->kind == Message::Hello;
  }
  stop.store(true);
  for (auto& t : churn) t.join();
  ASSERT_TRUE(admitted) << real->error();
  sendPayload(*s, 5, 300, true);
  auto m = real->next();
  ASSERT_TRUE(m) << real->error();
  EXPECT_EQ(m->pts, 5u);
  EXPECT_LE(log.count("receivers already\n"), 5u);
  EXPECT_LE(log.count("receivers from this address already\n"), 5u);
}

// --- A flood --------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Hundreds of connections that never read (small receive buffers) and a
// burst of connects and closes, beside one healthy receiver: what is held
// for all of them together stays about one 64 MiB backlog, no thread is
// held per slow receiver, every descriptor comes back, and the healthy
// receiver gets every frame in order.
TEST(ServerFlood, NeverReadersAndChurnBesideAHealthyReceiver) {
  {
    // What the first server of a process opens for good (the dispatch
    // stand-in's epoll and timer descriptors) is not the flood's.
    auto warm = startedServer();
    Receiver r(warm->port());
    warm->waitForConnects();
  }
  const LogMark log;
  const int fdsBefore = halvex_test::countFds();
  auto s = startedServer();
  const uint16_t port = s->port();
  s->publish(kEditBay, 1280, 720, 25.0, "rec709");

  const uint64_t frames = 400;
  const size_t size = 256 * 1024;  // 100 MiB in all: each never-reader passes 64 MiB
  Receiver healthy(port);
  ASSERT_TRUE(healthy.next()) << healthy.error();
  std::atomic<uint64_t> got{0};
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    for (uint64_t n = 0; n < frames; ++n) {
      auto m = healthy.next(30000);
      if (!m || m->kind != Message::Frame || m->pts != n || m->payload != framePayload(n, size)) {
        intact.store(false);
        return;
      }
      got.store(n + 1);
    }
  });

  const uint64_t rssBefore = halvex_test::rssBytes();
  const int threadsBefore = halvex_test::countThreads();
  std::vector<std::unique_ptr<Receiver>> idle;
  // From 20 hosts, so that they fill every slot within their shares.
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Receiver>(port, true, 4096, uint8_t(10 + i % 20)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t)
    churn.emplace_back([&] {
      while (!stop.load()) Receiver r(port);
    });
  s->waitForConnects();

  uint64_t rssPeak = rssBefore;
  int threadsPeak = threadsBefore;
  for (uint64_t n = 0; n < frames; ++n) {
    // Paced by the healthy receiver, so that only the never-readers fall behind.
    ASSERT_TRUE(waitUntil([&] { return !intact.load() || got.load() + 8 >= n; }, 30000));
    ASSERT_TRUE(intact.load()) << "healthy receiver lost frame " << got.load();
    sendPayload(*s, n, size, n % 25 == 0);
    rssPeak = std::max(rssPeak, halvex_test::rssBytes());
    threadsPeak = std::max(threadsPeak, halvex_test::countThreads());
  }
  stop.store(true);
  for (auto& t : churn) t.join();
  reader.join();
  EXPECT_TRUE(intact.load());
  EXPECT_EQ(got.load(), frames);

  EXPECT_TRUE(log.waitFor(": 64 receivers already\n", 5));
  EXPECT_EQ(log.count(": 64 receivers already\n"), 5u);
  EXPECT_TRUE(log.waitFor(" too slow, dropping (127.0.0.", 1));
  // Churn and the never-readers beyond the limit started no thread each:
  // three churn threads of the test, a few workers.
  EXPECT_LE(threadsPeak - threadsBefore, 3 + 12) << "threads " << threadsBefore << " -> " << threadsPeak;
  // 63 never-readers with a backlog each of 64 MiB would be 4 GiB; shared,
  // they hold one backlog and a frame. Sanitizers keep freed memory a while.
  const uint64_t grown = rssPeak > rssBefore ? rssPeak - rssBefore : 0;
  printf("flood: RSS grew by %llu MiB, threads %d -> %d\n", (unsigned long long)(grown >> 20),
         threadsBefore, threadsPeak);
  if (!kSanitized) {
    EXPECT_LE(grown, 160ull << 20) << "RSS grew by " << (grown >> 20) << " MiB";
  }

  s.reset();
  idle.clear();
  healthy.close();
  EXPECT_TRUE(waitUntil([&] { return halvex_test::countFds() <= fdsBefore; }, 10000))
      << halvex_test::countFds() << " descriptors, " << fdsBefore << " before";
}

// A burst of connects is logged line by line only so far; the rest are
// counted in one line.
TEST(ServerLog, ABurstOfConnectsIsLoggedInPart) {
  const LogMark log;
  auto s = startedServer();
  const uint16_t port = s->port();
  // Each is sent the hello, which its close leaves unread: reset, so the
  // receivers that went are told from ones that only shut their side.
  s->publish(kEditBay, 1280, 720, 25.0, "rec709");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) {
    Receiver r(port, true, 0, uint8_t(10 + i % 40));
    // Gone with the hello there and unread, never before it: a peer that
    // leaves before anything reached it looks like one that only shut its
    // side, and a loaded machine would fill the receiver limit with them.
    pollfd hello{r.socket(), POLLIN, 0};
    poll(&hello, 1, 5000);
    if (i % 32 == 0) {
      s->waitForConnects();
    }
  }
  s->waitForConnects();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.reset();
  const size_t lines = log.count("HALVEX: client connected (fd ");
  EXPECT_GE(lines, 256u);
  EXPECT_LE(double(lines), 256 + 10 * seconds + 1);
  EXPECT_TRUE(log.waitFor(" more clients connected, not logged one by one\n"));
}

// --- Who keeps a slot: progress, a share per address, half-closed readers -----------

namespace {

// The server's clock, moved by hand. The server reads it once a second (its
// look for stalls) and when a receiver comes or goes; with neither happening
// the reads count the looks.
class HandClock {
 public:
  ServerClock clock() {
    return [this] {
      ++reads;
      return base + std::chrono::nanoseconds(offsetNs.load());
    };
  }
  void advance(std::chrono::nanoseconds d) { offsetNs += d.count(); }
  // Returns once a whole look began after the call (two more reads).
  bool waitLooks() const {
    const uint64_t from = reads.load();
    return waitUntil([&] { return reads.load() >= from + 2; }, 10000);
  }

 private:
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<int64_t> offsetNs{0};
  std::atomic<uint64_t> reads{0};
};

// Frames until none of the never-readers can take more: their backlogs wait.
void fillSockets(Server& s, uint64_t first, uint64_t count) {
  for (uint64_t n = first; n < first + count; ++n) sendPayload(s, n, 256 * 1024, n == first);
}

}  // namespace

// 63 never-readers from four hosts and one receiver that pauses hold every
// slot; a real receiver is refused. Nothing is read for 9 s: nobody is
// dropped; the paused one catches up; at 10 s the never-readers go, the paused
// one keeps its place and every frame, and the real one gets in.
TEST(ServerStall, NeverReadersGoAfter10sAPausedReceiverThatResumesStays) {
  const LogMark log;
  HandClock hand;
  auto s = std::make_unique<Server>(std::function<void()>{}, kQZSystemPort, hand.clock());
  ASSERT_NE(s->start(), 0);
  const uint16_t port = s->port();
  s->publish(kEditBay, 1280, 720, 25.0, "rec709");
  Receiver paused(port, true, 4096, 3);
  std::vector<std::unique_ptr<Receiver>> never;
  for (int i = 0; i < kQZMaxReceivers - 1; ++i)
    never.push_back(std::make_unique<Receiver>(port, true, 4096, uint8_t(10 + i % 4)));
  s->waitForConnects();
  ASSERT_TRUE(waitConnected(log, size_t(kQZMaxReceivers)));
  const uint64_t frames = 16;  // 4 MiB: more than a never-reader's socket takes
  fillSockets(*s, 1, frames);
  {
    Receiver refused(port, true, 0, 2);
    EXPECT_FALSE(refused.next());
    EXPECT_EQ(refused.error(), "eof");
  }
  ASSERT_TRUE(hand.waitLooks());
  hand.advance(9s);
  ASSERT_TRUE(hand.waitLooks());
  EXPECT_EQ(log.count("nothing read"), 0u);
  EXPECT_TRUE(s->hasClients());

  // The paused receiver reads all it was sent, within the window.
  auto m = paused.next();
  ASSERT_TRUE(m && m->kind == Message::Hello) << paused.error();
  for (uint64_t n = 1; n <= frames; ++n) {
    m = paused.next();
    ASSERT_TRUE(m) << paused.error() << " at frame " << n;
    EXPECT_EQ(m->pts, n);
  }
  ASSERT_TRUE(hand.waitLooks());
  hand.advance(1s);
  ASSERT_TRUE(log.waitFor("HALVEX: client dropped: nothing read for 10 s (fd ", size_t(kQZMaxReceivers - 1)));
  for (auto& r : never) EXPECT_TRUE(r->waitEOF(10000));
  EXPECT_TRUE(log.waitFor("127.0.0.10:" + std::to_string(never[0]->localPort()) + ", stayed 10.0 s)\n"));
  ASSERT_TRUE(hand.waitLooks());
  EXPECT_EQ(log.count("nothing read"), size_t(kQZMaxReceivers - 1));

  Receiver real(port, true, 0, 2);
  m = real.next();
  ASSERT_TRUE(m) << real.error();
  EXPECT_EQ(m->kind, Message::Hello);
  sendPayload(*s, frames + 1, 500, true);
  for (Receiver* r : {&real, &paused}) {
    m = r->next();
    ASSERT_TRUE(m) << r->error();
    EXPECT_EQ(m->pts, frames + 1);
  }
}

// One host holds at most its share: of 20 readers from 127.0.0.1, 16 get in
// and 4 are closed before any hello, with the address in the line. Another
// host (127.0.0.2, or ::1) is let in; one of the 16 that goes makes room
// for its own host again.
TEST(ServerShare, OneAddressHoldsAtMostItsShare) {
  const LogMark log;
  auto s = startedServer();
  const uint16_t port = s->port();
  s->publish(kEditBay, 1280, 720, 25.0, "rec709");
  std::vector<std::unique_ptr<Receiver>> in;
  std::vector<uint16_t> refusedPorts;
  for (int i = 0; i < 20; ++i) {
    auto r = std::make_unique<Receiver>(port);  // IPv4-mapped on the listener: 127.0.0.1
    ASSERT_TRUE(r->connected()) << r->error();
    if (r->next())
      in.push_back(std::move(r));
    else
      refusedPorts.push_back(r->localPort());
  }
  EXPECT_EQ(in.size(), size_t(kQZMaxReceiversPerAddress));
  ASSERT_EQ(refusedPorts.size(), 4u);
  for (uint16_t p : refusedPorts)
    EXPECT_TRUE(log.waitFor("HALVEX: client refused from 127.0.0.1:" + std::to_string(p) +
                            ": 16 receivers from this address already\n"));

  Receiver other(port, true, 0, 2), v6(port, false);
  for (Receiver* r : {&other, &v6}) {
    auto m = r->next();
    ASSERT_TRUE(m) << r->error();
    EXPECT_EQ(m->kind, Message::Hello);
  }
  EXPECT_TRUE(log.waitFor(") from [::1]:" + std::to_string(v6.localPort()) + "\n"));

  in.front()->close();  // unread nothing: found gone at the next connect
  sendPayload(*s, 1, 100, true);
  // Refused until the frame's reset has come back; a failed look is not
  // repeated for a moment.
  const bool admitted = waitUntil([&] {
    auto again = std::make_unique<Receiver>(port);
    if (!again->next()) return false;
    in.front() = std::move(again);
    return true;
  });
  EXPECT_TRUE(admitted) << "no room after one of the 16 went";
}

// At the limit, receivers that only shut their sending side still read:
// they are kept and get every frame, and a newcomer is refused. One that
// closes both ways is found gone and makes room.
TEST(ServerLimit, HalfClosedReadersKeepTheirSlotsAndFrames) {
  const LogMark log;
  auto s = startedServer();
  const uint16_t port = s->port();
  s->publish(kEditBay, 1280, 720, 25.0, "rec709");
  std::vector<std::unique_ptr<Receiver>> in;
  for (int i = 0; i < kQZMaxReceivers; ++i) {
    in.push_back(std::make_unique<Receiver>(port, true, 0, uint8_t(10 + i % 4)));
    ASSERT_TRUE(in.back()->next()) << in.back()->error();
    ASSERT_EQ(shutdown(in.back()->socket(), SHUT_WR), 0);
  }
  for (uint64_t n = 1; n <= 3; ++n) {
    sendPayload(*s, n, 1000, n == 1);
    Receiver newcomer(port, true, 0, 2);
    EXPECT_FALSE(newcomer.next()) << "let in beside 64 half-closed readers";
  }
  for (auto& r : in)
    for (uint64_t n = 1; n <= 3; ++n) {
      auto m = r->next();
      ASSERT_TRUE(m) << r->error();
      EXPECT_EQ(m->pts, n);
    }
  EXPECT_EQ(log.count("client gone"), 0u);

  in.back()->close();
  sendPayload(*s, 4, 1000, false);  // its reset tells it from a half-closed one
  std::unique_ptr<Receiver> newcomer;
  ASSERT_TRUE(waitUntil([&] {
    newcomer = std::make_unique<Receiver>(port, true, 0, 2);
    return bool(newcomer->next());
  })) << "a receiver that closed both ways still holds its slot";
  EXPECT_EQ(log.count("client gone"), 1u);
  in.pop_back();
  sendPayload(*s, 5, 1000, true);
  for (auto& r : in) {
    auto m = r->next();
    ASSERT_TRUE(m) << r->error();
    EXPECT_EQ(m->pts, 4u);
    m = r->next();
    ASSERT_TRUE(m) << r->error();
    EXPECT_EQ(m->pts, 5u);
  }
}
