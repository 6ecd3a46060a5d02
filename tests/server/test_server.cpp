// The server over real loopback sockets, with receivers that parse the stream.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "server/server.h"
#include "tests/server/support.h"

using namespace halvex_test;
using namespace std::chrono_literals;

namespace {

const std::string kEditBay = "Edit Bay";

std::unique_ptr<Server> startedServer(std::function<void()> onConnect = {}) {
  auto s = std::make_unique<Server>(std::move(onConnect));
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

// --- Ports ---------------------------------------------------------------------

// Other processes may take and free these ports at any moment; a round in
// which the range changed under the test is tried again.
TEST(ServerPorts, TakenPreferredPortFallsBackToTheNext) {
  for (int attempt = 0;; ++attempt) {
    const LogMark log;
    const std::vector<uint16_t> free = freePreferredPorts();
    if (free.size() < 2) GTEST_SKIP() << "fewer than two of ports 47810-47819 are free here";
    std::vector<int> held{occupyPort(free[0])};
    if (held[0] < 0 && attempt < 5) continue;
    ASSERT_GE(held[0], 0);
    Server s({});
    EXPECT_EQ(s.port(), 0);
    const uint16_t port = s.start();
    closeAll(held);
    if (port != free[1] && attempt < 5) continue;
    EXPECT_EQ(port, free[1]);
    EXPECT_EQ(s.port(), port);
    EXPECT_TRUE(log.waitFor("HALVEX: listening on port " + std::to_string(port) + "\n"));
    return;
  }
}

TEST(ServerPorts, AllPreferredTakenUsesASystemPort) {
  for (int attempt = 0;; ++attempt) {
    const LogMark log;
    std::vector<int> held = occupyPreferredPorts();
    ASSERT_TRUE(freePreferredPorts().empty());
    Server s({});
    const uint16_t port = s.start();
    closeAll(held);
    ASSERT_NE(port, 0);
    const bool preferred = port >= kQZFirstPort && port <= kQZFirstPort + 9;
    if (preferred && attempt < 5) continue;  // freed by its holder meanwhile
    EXPECT_FALSE(preferred) << port;
    EXPECT_TRUE(log.waitFor("HALVEX: listening on port " + std::to_string(port) + "\n"));
    Receiver r(port);
    ASSERT_TRUE(r.connected()) << r.error();
    EXPECT_TRUE(waitUntil([&] { return s.hasClients(); }));
    return;
  }
}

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

  const std::string dropLine = "HALVEX: client fd " + std::to_string(fd) + " too slow, dropping\n";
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

TEST(ServerClients, ClosedReceiverIsMarkedDeadSilentlyThenReaped) {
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
  r.close();
  const std::string logBefore = log.text();

  // A failing write marks it dead; until a frame or an accept reaps it, it
  // is still listed (its socket still open) yet no longer counts.
  uint64_t n = 2;
  ASSERT_TRUE(waitUntil([&] {
    sendPayload(*s, n++, 50, true);
    std::this_thread::sleep_for(20ms);
    return !s->hasClients();
  }));
  EXPECT_EQ(fdTarget(fd), socketName);
  EXPECT_EQ(log.text(), logBefore);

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
  });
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
  EXPECT_EQ(calls.load(), 1);

  Server quiet({});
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
  });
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
