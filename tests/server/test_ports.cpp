// Which port the server listens on when the preferred ones are taken. These
// tests hold the preferred range, so they run one at a time.
#include <gtest/gtest.h>

#include "server/server.h"
#include "tests/server/support.h"

using namespace halvex_test;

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

