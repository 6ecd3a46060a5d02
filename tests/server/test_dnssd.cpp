// DNS-SD through a real avahi-daemon, checked with avahi-browse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "server/server.h"
#include "tests/server/avahi_env.h"
#include "tests/server/dnssd_check.h"
#include "tests/server/support.h"

using namespace halvex_test;

namespace {

// SetUp skips the test when there is no avahi-daemon to use, and gtest then leaves out the body,
// so a test may take the daemon for granted.
class DNSSD : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!avahiEnv().skipReason.empty())
      GTEST_SKIP() << "no avahi-daemon to test with: " << avahiEnv().skipReason;
  }
};

}  // namespace

// --- The dns_sd layer itself -----------------------------------------------------

namespace {

std::vector<std::string> environment() {
  std::vector<std::string> v;
  for (char** e = environ; *e; ++e) v.push_back(*e);
  return v;
}

}  // namespace

TEST_F(DNSSD, LayerRegistersUpdatesAndWithdrawsOnAQueue) {
  // The host's environment is not ours to change, and nothing of the
  // library may reach the host's stderr.
  const std::vector<std::string> envBefore = environment();
  // Empties the buffer while descriptor 2 still points to the real stderr, so that older output
  // does not land in the file. Redirecting the descriptor and not just the stream also catches
  // what a library writes with write().
  fflush(stderr);
  char errPath[] = "/tmp/halvex-dnssd-stderr-XXXXXX";
  const int errFd = mkstemp(errPath);
  const int savedErr = dup(2);
  dup2(errFd, 2);

  const std::string name = uniqueName("layer");
  TXTRecordRef txt;
  // With no buffer given, the library allocates one as the record grows, which is why
  // TXTRecordDeallocate follows at the end.
  TXTRecordCreate(&txt, 0, nullptr);
  TXTRecordSetValue(&txt, "v", 1, "1");
  TXTRecordSetValue(&txt, "w", 3, "640");
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType err =
      DNSServiceRegister(&ref, 0, 0, name.c_str(), kQZBonjourType, nullptr, nullptr, htons(40001),
                         TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), nullptr, nullptr);

  // Flushed before the restore, so that buffered output still reaches the file. Nothing above may
  // return early, or the process would go on without its stderr; the checks on err and ref
  // therefore come after this.
  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);
  std::string captured(4096, '\0');
  // pread starts at offset 0, whereas the shared file position is behind what was written. An
  // error gives -1, which max turns into 0 before the cast could make it a huge size.
  captured.resize(size_t(std::max<ssize_t>(0, pread(errFd, captured.data(), captured.size(), 0))));
  close(errFd);
  unlink(errPath);
  EXPECT_EQ(captured, "");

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
  // The ref belongs to q from here on. Calling on that serial queue keeps the update from running
  // alongside a callback of the same ref.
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

  // Deallocation happens on the queue too, so no callback can be under way when the ref goes. The
  // queue itself is released only after that.
  onQueue(q, [&] { DNSServiceRefDeallocate(ref); });
  TXTRecordDeallocate(&txt);
  EXPECT_TRUE(absent(name));
  dispatch_release(q);
  EXPECT_EQ(environment(), envBefore);
}

namespace {

// Passed as context to both callbacks, so it must outlive the refs that use it. queue and want are
// set before the browse starts and only read afterwards; the mutex covers the fields that the
// callbacks write while the test thread waits.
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
  // TXT values carry a length and no terminating zero, hence the string is built from pointer and
  // len. len is reused for the next key, so width has to be built before that call.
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
  // Without the Add flag the call reports a removal. The name test matters because other services
  // of the same type may be on the network.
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
  // Built before the server, as it holds only lines written after its construction.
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
  // Both kinds of ref are freed on the queue their callbacks use, and browsed fills the list on
  // that same queue, so it cannot grow during the loop. After that no callback can reach l, which
  // lives on this stack.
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
  // The browse above checks named values; the count shows that no further key is published.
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
  // One line for two publishes shows that the second changed the record in place and did not
  // register again.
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
  EXPECT_TRUE(visibleWith(name, port, "1024", "576", "rec2100pq", &seen)) << describe(seen) << "\n" << log.text();
  // The line comes from the registration's callback, which may follow the
  // browse by a moment on a busy daemon.
  EXPECT_TRUE(log.waitFor("bonjour registered"));
  EXPECT_EQ(log.count("bonjour registered"), 1u) << log.text();
}

// Avahi takes the echo of its own probe for another host's when the record
// has changed since it went out, and withdraws the service for a conflict:
// updates while the service probes wait until it is established.
TEST_F(DNSSD, UpdatesWhileProbingDoNotConflictWithOurselves) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  const std::string name = uniqueName("probing");
  // Twenty publishes at least 50 ms apart stretch over about a second. The last has i = 19 and so
  // width 640 + 38 = 678, the value expected below.
  for (int i = 0; i < 20; ++i) {
    s.publish(name, 640 + 2 * i, 360, 25.0, "rec709");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<BrowsedService> seen;
  EXPECT_TRUE(visibleWith(name, port, "678", "360", "rec709", &seen)) << describe(seen) << "\n" << log.text();
  EXPECT_TRUE(log.waitFor(registeredLine(name, port)));
  EXPECT_EQ(log.count("bonjour registered"), 1u) << log.text();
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
  // Both conditions are tested on one listing, so the old name has to be gone at a time when the
  // new one is there.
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
  const std::string refused =
      "HALVEX: bonjour register failed: DNS-SD refused a name or value as invalid: choose a shorter or plainer "
      "stream name (DNS-SD error -65540)\n";
  EXPECT_TRUE(log.waitFor(refused));
  s.publish(tooLong, 1920, 1080, 25.0, "rec709");
  // The mark counts from the start of the test, so the second refusal is the one that brings the
  // count to 2. Waiting for the first before publishing again keeps the two attempts apart.
  EXPECT_TRUE(log.waitFor(refused, 2));
  const std::string name = uniqueName("retry");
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
  // Guards the check above: were the escaped form equal to the name, finding it would prove
  // nothing about escaping.
  EXPECT_NE(escapeStreamName(name), name);
}

TEST_F(DNSSD, TeardownWithdrawsTheService) {
  // Held by pointer so that the server can be destroyed in the middle of the test; the name has to
  // vanish through the destructor alone.
  auto s = std::make_unique<Server>([] {});
  const uint16_t port = s->start();
  const std::string name = uniqueName("teardown");
  s->publish(name, 1920, 1080, 25.0, "rec709");
  std::vector<BrowsedService> seen;
  ASSERT_TRUE(visibleWith(name, port, "1920", "1080", "rec709", &seen)) << describe(seen);
  s.reset();
  EXPECT_TRUE(absent(name));
}

// --- Name conflicts ----------------------------------------------------------------

// Two instances with one stream name (two timelines, both with the default
// name): both are found, under distinct names, each on its own port, and
// their receivers still see the name the user set.
TEST_F(DNSSD, TwoServersWithOneNameAreBothFound) {
  const LogMark log;
  Server a({});
  Server b({});
  const uint16_t portA = a.start();
  const uint16_t portB = b.start();
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);
  const std::string name = uniqueName("twin");
  a.publish(name, 1920, 1080, 25.0, "rec709");
  // The first server must own the name before the second asks for it, or either of them could end
  // up with the suffix.
  ASSERT_TRUE(log.waitFor(registeredLine(name, portA), 1, 10000));
  b.publish(name, 1280, 720, 25.0, "rec2100pq");
  EXPECT_TRUE(log.waitFor(registeredLine(name + " (2)", portB), 1, 10000)) << log.text();
  std::vector<BrowsedService> seen;
  EXPECT_TRUE(visibleWith(name, portA, "1920", "1080", "rec709", &seen)) << describe(seen);
  EXPECT_TRUE(visibleWith(name + " (2)", portB, "1280", "720", "rec2100pq", &seen))
      << describe(seen);
  EXPECT_EQ(log.count("bonjour register failed"), 0u) << log.text();

  for (const uint16_t port : {portA, portB}) {
    Receiver r(port);
    auto m = r.next();
    ASSERT_TRUE(m) << r.error();
    // The quotes belong to the search: with the suffix, the closing quote would not follow the
    // name directly.
    EXPECT_NE(m->json.find("\"" + escapeStreamName(name) + "\""), std::string::npos) << m->json;
  }

  // The renamed one keeps its name through an update of the same stream.
  b.publish(name, 3840, 2160, 25.0, "rec2100pq");
  EXPECT_TRUE(visibleWith(name + " (2)", portB, "3840", "2160", "rec2100pq", &seen))
      << describe(seen);
  EXPECT_EQ(log.count("bonjour registered"), 2u) << log.text();
}

// The next free name in mDNSResponder's form, whatever the name already
// carries.
TEST_F(DNSSD, ConflictTakesTheNextFreeName) {
  const std::string base = uniqueName("bay");
  // 63 bytes, with a two-byte character across the 59th byte.
  const std::string longBase = base + std::string(58 - base.size(), 'x') + "\xc3\xa9" + "xxx";
  ASSERT_EQ(longBase.size(), 63u);
  // held lists the names that other servers register first, in this order; published is what the
  // server under test asks for, and expected is what it should end up with.
  struct Case {
    std::vector<std::string> held;
    std::string published;
    std::string expected;
  };
  // A suffix of (2) or higher is counted up, past names that are taken and from 9 to 10; (1) is no
  // such suffix, so (2) is appended after it. In the last case the suffix with its space takes 4
  // of the 63 bytes and leaves 59, which would split the two-byte character at bytes 59 and 60, so
  // 58 are kept and the result has 62.
  const Case cases[] = {
      {{base + " (2)"}, base + " (2)", base + " (3)"},
      {{base, base + " (2)"}, base, base + " (3)"},
      {{base + " (9)"}, base + " (9)", base + " (10)"},
      {{base + " (1)"}, base + " (1)", base + " (1) (2)"},
      // A full label is shortened before the suffix, on a character boundary.
      {{longBase}, longBase, longBase.substr(0, 58) + " (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.published);
    const LogMark log;
    // Keeps the holders running, since destroying one withdraws its name and would free it for the
    // server under test. At the end of a pass they go, and later cases use some of the same names
    // again.
    std::vector<std::unique_ptr<Server>> holders;
    for (const std::string& h : c.held) {
      holders.push_back(std::make_unique<Server>([] {}));
      const uint16_t port = holders.back()->start();
      holders.back()->publish(h, 640, 360, 25.0, "rec709");
      ASSERT_TRUE(log.waitFor(registeredLine(h, port), 1, 10000)) << log.text();
    }
    Server s({});
    const uint16_t port = s.start();
    s.publish(c.published, 1920, 1080, 25.0, "rec709");
    EXPECT_TRUE(log.waitFor(registeredLine(c.expected, port), 1, 10000)) << log.text();
    std::vector<BrowsedService> seen;
    EXPECT_TRUE(visibleWith(c.expected, port, "1920", "1080", "rec709", &seen)) << describe(seen);
  }
}

// The host's child processes must not inherit the daemon connection or the
// library's wake-up pipes.
TEST_F(DNSSD, DescriptorsAreCloseOnExec) {
  // The listing has a descriptor of its own open while it runs, so that number is in the result
  // but closed on return.
  auto openFds = [] {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      fds.push_back(std::stoi(e.path().filename().string()));
    return fds;
  };
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  // The listener and the log are not the advertisement's.
  const std::vector<int> before = openFds();
  const std::string name = uniqueName("cloexec");
  s.publish(name, 1920, 1080, 25.0, "rec709");
  // The connection to the daemon exists by the time the registration is logged, so the second
  // listing includes it.
  ASSERT_TRUE(log.waitFor(registeredLine(name, port), 1, 10000));
  size_t ours = 0;
  for (const int fd : openFds()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own
    ++ours;
    char target[256] = {0};
    readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " -> " << target;
  }
  // Without this the test would pass if the loop had found nothing new to look at.
  EXPECT_GT(ours, 0u);
}
