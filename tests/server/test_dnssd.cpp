// DNS-SD through a real avahi-daemon, checked with avahi-browse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "server/server.h"
#include "tests/server/avahi_env.h"
#include "tests/server/support.h"

using namespace halvex_test;

namespace {

class DNSSD : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!avahiEnv().skipReason.empty())
      GTEST_SKIP() << "no avahi-daemon to test with: " << avahiEnv().skipReason;
  }
};

// Unique per process, so that runs side by side never collide.
std::string uniqueName(const std::string& tag) {
  return "Halvex Test " + std::to_string(getpid()) + " " + tag;
}

std::string registeredLine(const std::string& name, uint16_t port) {
  return "HALVEX: bonjour registered '" + name + "' port " + std::to_string(port) + "\n";
}

bool visibleWith(const std::string& name, uint16_t port, const std::string& w,
                 const std::string& h, const std::string& cs,
                 std::vector<BrowsedService>* last = nullptr) {
  return browseUntil(
      [&](const std::vector<BrowsedService>& list) {
        const BrowsedService* s = findService(list, name);
        return s && s->port == port && s->txtValue("v") == "1" && s->txtValue("w") == w &&
               s->txtValue("h") == h && s->txtValue("cs") == cs;
      },
      last);
}

bool absent(const std::string& name) {
  return browseUntil(
      [&](const std::vector<BrowsedService>& list) { return !findService(list, name); });
}

struct SyncCall {
  std::function<void()> fn;
  static void run(void* p) { static_cast<SyncCall*>(p)->fn(); }
};

void onQueue(dispatch_queue_t q, std::function<void()> fn) {
  SyncCall c{std::move(fn)};
  dispatch_sync_f(q, &c, SyncCall::run);
}

std::string describe(const std::vector<BrowsedService>& list) {
  std::string s;
  for (const auto& b : list) {
    s += "[" + b.name + " :" + std::to_string(b.port);
    for (const auto& t : b.txt) s += " " + t;
    s += "] ";
  }
  return s.empty() ? "nothing" : s;
}

}  // namespace

// --- The dns_sd layer itself -----------------------------------------------------

TEST_F(DNSSD, LayerRegistersUpdatesAndWithdrawsOnAQueue) {
  // The compatibility warning must not reach the host's stderr.
  fflush(stderr);
  char errPath[] = "/tmp/halvex-dnssd-stderr-XXXXXX";
  const int errFd = mkstemp(errPath);
  const int savedErr = dup(2);
  dup2(errFd, 2);

  const std::string name = uniqueName("layer");
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  TXTRecordSetValue(&txt, "v", 1, "1");
  TXTRecordSetValue(&txt, "w", 3, "640");
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType err =
      DNSServiceRegister(&ref, 0, 0, name.c_str(), kQZBonjourType, nullptr, nullptr, htons(40001),
                         TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), nullptr, nullptr);

  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);
  std::string captured(4096, '\0');
  captured.resize(size_t(std::max<ssize_t>(0, pread(errFd, captured.data(), captured.size(), 0))));
  close(errFd);
  unlink(errPath);
  EXPECT_EQ(captured.find("WARNING"), std::string::npos) << captured;
  ASSERT_NE(getenv("AVAHI_COMPAT_NOWARN"), nullptr);

  ASSERT_EQ(err, kDNSServiceErr_NoError);
  ASSERT_NE(ref, nullptr);
  dispatch_queue_t q = dispatch_queue_create("test.dnssd", nullptr);
  EXPECT_EQ(DNSServiceSetDispatchQueue(ref, q), kDNSServiceErr_NoError);
  EXPECT_NE(DNSServiceSetDispatchQueue(ref, q), kDNSServiceErr_NoError) << "a second queue";

  std::vector<BrowsedService> seen;
  EXPECT_TRUE(browseUntil(
      [&](const std::vector<BrowsedService>& l) {
        const BrowsedService* s = findService(l, name);
        return s && s->port == 40001 && s->txtValue("w") == "640";
      },
      &seen))
      << describe(seen);

  TXTRecordSetValue(&txt, "w", 4, "1280");
  onQueue(q, [&] {
    EXPECT_EQ(DNSServiceUpdateRecord(ref, nullptr, 0, TXTRecordGetLength(&txt),
                                     TXTRecordGetBytesPtr(&txt), 0),
              kDNSServiceErr_NoError);
  });
  EXPECT_TRUE(browseUntil(
      [&](const std::vector<BrowsedService>& l) {
        const BrowsedService* s = findService(l, name);
        return s && s->txtValue("w") == "1280" && s->txtValue("v") == "1";
      },
      &seen))
      << describe(seen);

  onQueue(q, [&] { DNSServiceRefDeallocate(ref); });
  TXTRecordDeallocate(&txt);
  EXPECT_TRUE(absent(name));
  dispatch_release(q);
}

namespace {

struct Lookup {
  dispatch_queue_t queue;
  std::string want;
  std::mutex m;
  std::vector<DNSServiceRef> resolves;
  bool found = false;
  uint16_t port = 0;
  std::string width;
  std::string cs;
};

void DNSSD_API resolved(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err,
                        const char*, const char*, uint16_t port, uint16_t txtLen,
                        const unsigned char* txt, void* context) {
  auto* l = static_cast<Lookup*>(context);
  if (err != kDNSServiceErr_NoError) return;
  uint8_t len = 0;
  const void* w = TXTRecordGetValuePtr(txtLen, txt, "w", &len);
  std::string width = w ? std::string(static_cast<const char*>(w), len) : "";
  const void* c = TXTRecordGetValuePtr(txtLen, txt, "cs", &len);
  std::string cs = c ? std::string(static_cast<const char*>(c), len) : "";
  std::lock_guard<std::mutex> lock(l->m);
  l->found = true;
  l->port = ntohs(port);
  l->width = width;
  l->cs = cs;
}

void DNSSD_API browsed(DNSServiceRef, DNSServiceFlags flags, uint32_t ifIndex,
                       DNSServiceErrorType err, const char* name, const char* type,
                       const char* domain, void* context) {
  auto* l = static_cast<Lookup*>(context);
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || l->want != name) return;
  DNSServiceRef r = nullptr;
  if (DNSServiceResolve(&r, 0, ifIndex, name, type, domain, resolved, l) != kDNSServiceErr_NoError)
    return;
  DNSServiceSetDispatchQueue(r, l->queue);
  std::lock_guard<std::mutex> lock(l->m);
  l->resolves.push_back(r);
}

}  // namespace

// What a receiver does: browse, resolve, read the TXT record.
TEST_F(DNSSD, LayerBrowsesAndResolvesTheServer) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  ASSERT_NE(port, 0);
  const std::string name = uniqueName("lookup");
  s.publish(name, 3840, 2160, 24.0, "rec2100hlg");
  ASSERT_TRUE(log.waitFor(registeredLine(name, port)));

  Lookup l;
  l.queue = dispatch_queue_create("test.lookup", nullptr);
  l.want = name;
  DNSServiceRef b = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&b, 0, 0, kQZBonjourType, nullptr, browsed, &l),
            kDNSServiceErr_NoError);
  ASSERT_EQ(DNSServiceSetDispatchQueue(b, l.queue), kDNSServiceErr_NoError);
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(l.m);
    return l.found;
  }));
  onQueue(l.queue, [&] {
    DNSServiceRefDeallocate(b);
    for (DNSServiceRef r : l.resolves) DNSServiceRefDeallocate(r);
  });
  dispatch_release(l.queue);
  std::lock_guard<std::mutex> lock(l.m);
  EXPECT_EQ(l.port, port);
  EXPECT_EQ(l.width, "3840");
  EXPECT_EQ(l.cs, "rec2100hlg");
}

// --- The server's advertisement ---------------------------------------------------

TEST_F(DNSSD, FirstPublishRegistersWithTheTxtKeys) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  ASSERT_NE(port, 0);
  const std::string name = uniqueName("first");
  s.publish(name, 1920, 1080, 25.0, "rec2100pq");
  EXPECT_TRUE(log.waitFor(registeredLine(name, port)));
  std::vector<BrowsedService> seen;
  EXPECT_TRUE(visibleWith(name, port, "1920", "1080", "rec2100pq", &seen)) << describe(seen);
  const BrowsedService* b = findService(seen, name);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->txt.size(), 4u);
}

TEST_F(DNSSD, SameNameOnlyUpdatesTheTxtRecord) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  const std::string name = uniqueName("update");
  s.publish(name, 1920, 1080, 25.0, "rec709");
  std::vector<BrowsedService> seen;
  ASSERT_TRUE(visibleWith(name, port, "1920", "1080", "rec709", &seen)) << describe(seen);
  s.publish(name, 1280, 720, 50.0, "rec2100hlg");
  EXPECT_TRUE(visibleWith(name, port, "1280", "720", "rec2100hlg", &seen)) << describe(seen);
  EXPECT_EQ(log.count("bonjour registered"), 1u);
  EXPECT_EQ(log.count("bonjour register failed"), 0u);
}

// Two publishes in quick succession: the update must not be lost while the
// registration is still being established.
TEST_F(DNSSD, UpdateRightAfterRegistrationIsKept) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  const std::string name = uniqueName("quick");
  s.publish(name, 1920, 1080, 25.0, "rec709");
  s.publish(name, 1024, 576, 25.0, "rec2100pq");
  std::vector<BrowsedService> seen;
  EXPECT_TRUE(visibleWith(name, port, "1024", "576", "rec2100pq", &seen)) << describe(seen);
  EXPECT_EQ(log.count("bonjour registered"), 1u);
}

TEST_F(DNSSD, NewNameWithdrawsAndRegistersAgain) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  const std::string a = uniqueName("before");
  const std::string b = uniqueName("after");
  s.publish(a, 1920, 1080, 25.0, "rec709");
  std::vector<BrowsedService> seen;
  ASSERT_TRUE(visibleWith(a, port, "1920", "1080", "rec709", &seen)) << describe(seen);
  s.publish(b, 1920, 1080, 25.0, "rec709");
  EXPECT_TRUE(log.waitFor(registeredLine(b, port)));
  EXPECT_TRUE(browseUntil(
      [&](const std::vector<BrowsedService>& l) { return findService(l, b) && !findService(l, a); },
      &seen))
      << describe(seen);
}

// Avahi refuses instance names over 63 bytes at once.
TEST_F(DNSSD, FailedRegistrationIsTriedAgainOnTheNextPublish) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  const std::string tooLong(70, 'x');
  s.publish(tooLong, 1920, 1080, 25.0, "rec709");
  EXPECT_TRUE(log.waitFor("HALVEX: bonjour register failed: -65540\n"));
  s.publish(tooLong, 1920, 1080, 25.0, "rec709");
  EXPECT_TRUE(log.waitFor("HALVEX: bonjour register failed: -65540\n", 2));
  const std::string name = uniqueName("retry");
  s.publish(name, 1920, 1080, 25.0, "rec709");
  EXPECT_TRUE(log.waitFor(registeredLine(name, port)));
  std::vector<BrowsedService> seen;
  EXPECT_TRUE(visibleWith(name, port, "1920", "1080", "rec709", &seen)) << describe(seen);
}

// With the daemon gone the registration fails; once it is back the same
// name registers on the next publish.
TEST_F(DNSSD, SameNameRegistersOnceTheDaemonIsBack) {
  const LogMark log;
  struct Restart {
    bool stopped = false;
    ~Restart() {
      if (stopped) avahiEnv().script("start-avahi");
    }
  } restart;
  if (avahiEnv().script("stop-avahi") != 0)
    GTEST_SKIP() << "the avahi-daemon is not this run's alone to stop (mode "
                 << avahiEnv().mode() << ")";
  restart.stopped = true;

  Server s({});
  const uint16_t port = s.start();
  const std::string name = uniqueName("daemon");
  s.publish(name, 1920, 1080, 25.0, "rec709");
  EXPECT_TRUE(log.waitFor("HALVEX: bonjour register failed: -65537\n"));

  ASSERT_EQ(avahiEnv().script("start-avahi"), 0);
  restart.stopped = false;
  s.publish(name, 1920, 1080, 25.0, "rec709");
  EXPECT_TRUE(log.waitFor(registeredLine(name, port)));
  std::vector<BrowsedService> seen;
  EXPECT_TRUE(visibleWith(name, port, "1920", "1080", "rec709", &seen)) << describe(seen);
}

TEST_F(DNSSD, NameWithAQuoteIsRegisteredRaw) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  const std::string name = uniqueName("say \"cut\"");
  s.publish(name, 1920, 1080, 25.0, "rec709");
  EXPECT_TRUE(log.waitFor(registeredLine(name, port)));
  std::vector<BrowsedService> seen;
  EXPECT_TRUE(visibleWith(name, port, "1920", "1080", "rec709", &seen)) << describe(seen);
  // The hello has the escaped form.
  Receiver r(port);
  auto m = r.next();
  ASSERT_TRUE(m) << r.error();
  EXPECT_NE(m->json.find(escapeStreamName(name)), std::string::npos);
  EXPECT_NE(escapeStreamName(name), name);
}

TEST_F(DNSSD, TeardownWithdrawsTheService) {
  auto s = std::make_unique<Server>([] {});
  const uint16_t port = s->start();
  const std::string name = uniqueName("teardown");
  s->publish(name, 1920, 1080, 25.0, "rec709");
  std::vector<BrowsedService> seen;
  ASSERT_TRUE(visibleWith(name, port, "1920", "1080", "rec709", &seen)) << describe(seen);
  s.reset();
  EXPECT_TRUE(absent(name));
}
