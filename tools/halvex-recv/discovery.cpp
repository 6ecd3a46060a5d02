/*
 * Browses DNS-SD for streams, finds the addresses of a stream's host and opens TCP connections
 * with a timeout. Both DNS-SD lookups take the same path: start a request, attach it to a serial
 * dispatch queue, let callbacks fill a struct on the caller's stack, wait for a result or the
 * deadline, then release the references on that queue before the struct goes. While browsing, each
 * new name that is wanted starts a resolve, whose answer adds host, port and TXT values to the
 * entry. Connecting uses none of this and works on a plain socket address.
 */
#include "tools/halvex-recv/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#endif

#include "platform/dnssd/errors.h"
#include "tools/halvex-recv/safe_text.h"

namespace {

constexpr const char* kServiceType = "_halvex._tcp";

using Clock = std::chrono::steady_clock;

// What the callbacks fill in on the lookup's queue and the caller waits for.
// Only the queue touches the references; the rest is shared under the mutex.
struct Lookup {
  std::mutex mutex;
  std::condition_variable changed;
  dispatch_queue_t queue = nullptr;
  // The first thing waitFor looks at: any error a callback stores here ends the wait early.
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  bool done = false;
};

// One resolve request. ref is null once it has been answered or withdrawn; the entry itself stays
// until the browse ends. It refers to its stream by name and domain because positions in found
// shift when a stream goes.
struct Pending {
  DNSServiceRef ref = nullptr;
  std::string name, domain;
};

// State of one browse. found and adds run in parallel, index for index, so they must grow and
// shrink together.
struct Browse {
  Lookup lookup;
  DNSServiceRef ref = nullptr;
  std::vector<FoundStream> found;
  std::vector<int> adds;  // per found entry: interfaces and families that announce it
  std::vector<std::unique_ptr<Pending>> resolves;
  // Borrowed from the caller. Null means that all streams are resolved and the browse lasts the
  // full timeout.
  const std::string* wantName = nullptr;
};

struct AddrQuery {
  Lookup lookup;
  DNSServiceRef ref = nullptr;
  std::vector<std::string> addrs;
};

}  // namespace

static void runFunction(void* context) { (*static_cast<std::function<void()>*>(context))(); }

// Runs fn on the queue and waits for it: references are deallocated there,
// so no callback of theirs runs at the same time.
static void onQueue(dispatch_queue_t queue, std::function<void()> fn) {
  // Being synchronous, it may pass the address of its own parameter. It must not be called from a
  // callback on the same queue, which would wait for itself forever.
  dispatch_sync_f(queue, &fn, runFunction);
}

// Makes the change under the mutex, so that a waiter sees it whole, and wakes the waiter after the
// mutex is released.
static void notify(Lookup& l, const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    change();
  }
  l.changed.notify_all();
}

// Waits until `until` or until stop() holds, under the lookup's mutex.
template <typename Stop>
static void waitFor(Lookup& l, Clock::time_point until, Stop stop) {
  // The condition is tested before the first sleep, so a result that came in earlier is not
  // missed. The return does not say whether it was an error, a result or the deadline; callers
  // look at the state.
  std::unique_lock<std::mutex> lock(l.mutex);
  l.changed.wait_until(lock, until, [&] { return l.error != kDNSServiceErr_NoError || stop(); });
}

static Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
}

// DNS-SD gives host names with the root dot: "bay.local." becomes "bay.local".
static std::string trimDot(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Folds only ASCII letters, whatever the locale: "Bay" equals "BAY", while the bytes of other
// characters must match exactly.
bool qzSameStreamName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string qzNameMismatch(const std::string& advertised, const std::string& hello) {
  // An empty result means that the names agree.
  if (qzSameStreamName(advertised, hello)) return "";
  std::string why = "the stream found as '" + qzTerminalSafe(advertised) + "' calls itself '" +
                    qzTerminalSafe(hello) + "' in its hello";
  // The advertiser renames "Bay" to "Bay (2)" when another stream holds the name.
  if (advertised.size() > hello.size() && advertised.compare(0, hello.size(), hello) == 0 &&
      advertised.compare(hello.size(), 2, " (") == 0)
    why += ": another stream on the network has that name";
  return why;
}

static std::string txtValue(uint16_t len, const unsigned char* txt, const char* key) {
  uint8_t vlen = 0;
  // The value has no terminating zero, so its length is needed. A missing key and an empty value
  // both give an empty string.
  const void* v = TXTRecordGetValuePtr(len, txt, key, &vlen);
  return v ? std::string(static_cast<const char*>(v), vlen) : std::string();
}

static void DNSSD_API resolveReply(DNSServiceRef ref, DNSServiceFlags, uint32_t interfaceIndex,
                                   DNSServiceErrorType err, const char*, const char* host, uint16_t port,
                                   uint16_t txtLen, const unsigned char* txt, void* ctx) {
  // Runs on the lookup's queue. All resolves share the Browse as context, so the reference tells
  // which of them was answered.
  Browse& b = *static_cast<Browse*>(ctx);
  Pending* pend = nullptr;
  for (auto& p : b.resolves)
    if (p->ref == ref) pend = p.get();
  if (!pend) return;
  // One answer is all we need of it.
  DNSServiceRefDeallocate(ref);
  // Cleared so that neither browseReply nor the final cleanup releases the reference a second
  // time.
  pend->ref = nullptr;
  // The stream stays in the list, marked as not resolved.
  if (err != kDNSServiceErr_NoError) return;
  notify(b.lookup, [&] {
    for (FoundStream& s : b.found) {
      if (s.name != pend->name || s.domain != pend->domain) continue;
      s.resolved = true;
      s.host = trimDot(host ? host : "");
      s.port = ntohs(port);
      // Index 0 names no interface, so the one learnt while browsing is kept.
      if (interfaceIndex) s.interfaceIndex = interfaceIndex;
      s.v = txtValue(txtLen, txt, "v");
      s.w = txtValue(txtLen, txt, "w");
      s.h = txtValue(txtLen, txt, "h");
      s.cs = txtValue(txtLen, txt, "cs");
      // Only a wanted name ends the wait early.
      if (b.wantName && qzSameStreamName(s.name, *b.wantName)) b.lookup.done = true;
    }
  });
}

static void resolve(Browse& b, const FoundStream& s, const char* regtype) {
  auto pend = std::make_unique<Pending>();
  pend->name = s.name;
  pend->domain = s.domain;
  if (DNSServiceResolve(&pend->ref, 0, s.interfaceIndex, s.name.c_str(), regtype, s.domain.c_str(),
                        resolveReply, &b) != kDNSServiceErr_NoError)
    return;  // left unresolved
  if (DNSServiceSetDispatchQueue(pend->ref, b.lookup.queue) != kDNSServiceErr_NoError) {
    DNSServiceRefDeallocate(pend->ref);
    return;
  }
  // This runs on the serial queue, inside browseReply, so the answer cannot be delivered before
  // the entry is in the list where resolveReply looks for it.
  b.resolves.push_back(std::move(pend));
}

static void DNSSD_API browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  DNSServiceErrorType err, const char* name, const char* regtype,
                                  const char* domain, void* ctx) {
  Browse& b = *static_cast<Browse*>(ctx);
  if (err != kDNSServiceErr_NoError) {
    // Ends the wait in qzBrowseStreams, which then reports the error.
    notify(b.lookup, [&] { b.lookup.error = err; });
    return;
  }
  if (!name) return;
  const std::string dom = domain ? domain : "";
  size_t at = 0;
  while (at < b.found.size() && !(b.found[at].name == name && b.found[at].domain == dom)) ++at;
  // A stream announced on two interfaces has a count of 2: the first removal leaves it at 1 and
  // the entry stays, the second takes it out.
  if (!(flags & kDNSServiceFlagsAdd)) {
    // Gone once no interface or family announces it any more.
    if (at == b.found.size() || --b.adds[at] > 0) return;
    // A resolve still running for the stream that went is dropped, since its answer would have no
    // entry to fill.
    for (auto& p : b.resolves)
      if (p->ref && p->name == name && p->domain == dom) {
        DNSServiceRefDeallocate(p->ref);
        p->ref = nullptr;
      }
    notify(b.lookup, [&] {
      b.found.erase(b.found.begin() + long(at));
      b.adds.erase(b.adds.begin() + long(at));
    });
    return;
  }
  if (at < b.found.size()) {
    ++b.adds[at];  // seen on another interface or protocol
    return;
  }
  FoundStream s;
  s.name = name;
  s.domain = dom;
  s.interfaceIndex = interfaceIndex;
  notify(b.lookup, [&] {
    b.found.push_back(s);
    b.adds.push_back(1);
  });
  // Streams that are not wanted are still listed, only without host and port.
  if (!b.wantName || qzSameStreamName(s.name, *b.wantName)) resolve(b, s, regtype);
}

// Finding nothing is a success with an empty list; false means that DNS-SD itself failed, and out
// is then unchanged. With wantName the call returns as soon as that stream is resolved.
bool qzBrowseStreams(double timeout, const std::string* wantName, std::vector<FoundStream>& out,
                     std::string& err) {
  Browse b;
  b.wantName = wantName;
  DNSServiceErrorType e = DNSServiceBrowse(&b.ref, 0, 0, kServiceType, nullptr, browseReply, &b);
  if (e != kDNSServiceErr_NoError) {
    err = "cannot look for streams: " + qzDNSServiceErrorText(e);
    return false;
  }
  // A null attribute makes the queue serial. The callbacks rely on that when they read found and
  // resolves without the mutex.
  b.lookup.queue = dispatch_queue_create("halvex.discovery", nullptr);
  e = DNSServiceSetDispatchQueue(b.ref, b.lookup.queue);
  // If attaching failed there is nothing to wait for, but the cleanup below still has to run.
  if (e == kDNSServiceErr_NoError) waitFor(b.lookup, after(timeout), [&] { return b.lookup.done; });
  // Once this returns no callback can touch b any more, so the code below reads it without the
  // mutex and b may go out of scope.
  onQueue(b.lookup.queue, [&] {
    for (auto& p : b.resolves)
      if (p->ref) DNSServiceRefDeallocate(p->ref);
    DNSServiceRefDeallocate(b.ref);
  });
  dispatch_release(b.lookup.queue);
  if (e == kDNSServiceErr_NoError) e = b.lookup.error;
  if (e != kDNSServiceErr_NoError) {
    err = "looking for streams failed: " + qzDNSServiceErrorText(e);
    return false;
  }
  out = std::move(b.found);
  return true;
}

static void DNSSD_API addrReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                DNSServiceErrorType err, const char*, const sockaddr* address, uint32_t,
                                void* ctx) {
  AddrQuery& q = *static_cast<AddrQuery*>(ctx);
  if (err != kDNSServiceErr_NoError) {
    notify(q.lookup, [&] { q.lookup.error = err; });
    return;
  }
  // Only additions are collected; an address withdrawn during the short wait stays in the list.
  if (!(flags & kDNSServiceFlagsAdd) || !address) return;
  char text[INET6_ADDRSTRLEN] = {};
  std::string scope;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    // A link-local address needs its interface.
    char ifname[IF_NAMESIZE] = {};
    // The scope in the address itself goes first; the interface the answer came from stands in
    // when it is 0.
    uint32_t index = in6->sin6_scope_id ? in6->sin6_scope_id : interfaceIndex;
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
      // Without an interface name a link-local address cannot be connected to, so it is left out.
      // With one it reads like fe80::1%eth0.
      if (!index || !if_indextoname(index, ifname)) return;
      scope = std::string("%") + ifname;
    }
  }
  if (text[0]) notify(q.lookup, [&] { q.addrs.push_back(text + scope); });
}

// The host's addresses through DNS-SD; the first is enough, the other
// family only a bonus.
static std::vector<std::string> dnssdAddresses(const std::string& host, uint32_t interfaceIndex, double timeout,
                                               DNSServiceErrorType& err) {
  AddrQuery q;
  err = DNSServiceGetAddrInfo(&q.ref, 0, interfaceIndex, 0, host.c_str(), addrReply, &q);
  if (err != kDNSServiceErr_NoError) return {};
  q.lookup.queue = dispatch_queue_create("halvex.discovery.addr", nullptr);
  err = DNSServiceSetDispatchQueue(q.ref, q.lookup.queue);
  if (err == kDNSServiceErr_NoError) waitFor(q.lookup, after(timeout), [&] { return !q.addrs.empty(); });
  onQueue(q.lookup.queue, [&] { DNSServiceRefDeallocate(q.ref); });
  dispatch_release(q.lookup.queue);
  if (err == kDNSServiceErr_NoError) err = q.lookup.error;
  // Silence until the deadline is no error to DNS-SD, so it is turned into one here for the caller
  // to report.
  if (q.addrs.empty() && err == kDNSServiceErr_NoError) err = kDNSServiceErr_Timeout;
  return q.addrs;
}

static std::vector<std::string> systemAddresses(const std::string& host, int& g) {
  std::vector<std::string> addrs;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  g = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (g != 0) return addrs;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // Asks for the numeric form, so no reverse lookup is made; an address that cannot be written
    // out is skipped.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      addrs.push_back(text);
  }
  freeaddrinfo(res);
  return addrs;
}

static bool isThisHost(const FoundStream& s) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  // gethostname need not terminate a name that it had to cut.
  name[sizeof name - 1] = '\0';
  const std::string& host = s.host;
  std::string mine = name;
  if (qzSameStreamName(host, mine) || qzSameStreamName(host, mine + ".local") || host == "localhost") return true;
  char ifname[IF_NAMESIZE] = {};
  // A stream seen on the loopback interface is on this machine whatever its host name says.
  return s.interfaceIndex && if_indextoname(s.interfaceIndex, ifname) && std::strcmp(ifname, "lo") == 0;
}

static bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && qzSameStreamName(s.substr(s.size() - tail.size()), tail);
}

std::vector<std::string> qzStreamAddresses(const FoundStream& s, double timeout, std::string& err) {
  const std::string host = trimDot(s.host);
  // DNS-SD gets at most two seconds, or less if the caller allows less: 5 gives 2, 0.5 stays 0.5.
  // The limit is not passed to the system resolver.
  const double dnssdTimeout = timeout < 2.0 ? timeout : 2.0;
  // Multicast DNS answers for .local; other names are the system resolver's.
  const bool local = endsWith(host, ".local");
  int g = 0;
  DNSServiceErrorType e = kDNSServiceErr_NoError;
  std::vector<std::string> addrs = local ? dnssdAddresses(host, s.interfaceIndex, dnssdTimeout, e)
                                         : systemAddresses(host, g);
  // The other source is asked only when the first found nothing.
  if (addrs.empty()) addrs = local ? systemAddresses(host, g) : dnssdAddresses(host, s.interfaceIndex, dnssdTimeout, e);
  if (!addrs.empty()) return addrs;
  // A last resort for a machine that cannot look up its own name: the loopback addresses of both
  // families.
  if (isThisHost(s)) return {"127.0.0.1", "::1"};
  err = "cannot find the address of host '" + qzTerminalSafe(host) + "'";
  if (e != kDNSServiceErr_NoError) err += ": " + qzDNSServiceErrorText(e);
  else if (g) err += std::string(": ") + gai_strerror(g);
  return addrs;
}

// Returns a connected socket that the caller must close and that is still non-blocking, or -1 with
// the reason in why.
int qzConnectAddress(const addrinfo* a, double timeout, int cancelFd, std::string& why) {
#ifdef SOCK_CLOEXEC
  // Setting close-on-exec at creation leaves no moment in which a child process started by another
  // thread could inherit the socket.
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
#else
  // macOS: no atomic form.
  int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
#endif
  if (fd < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    // errno is read before close, which may overwrite it.
    why = std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    why = std::strerror(errno);
    close(fd);
    return -1;
  }
  // With a negative cancelFd only the first entry is polled. Otherwise cancelFd becoming readable
  // ends the attempt.
  pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
  int n;
  do n = poll(p, cancelFd >= 0 ? 2 : 1, int(timeout * 1000)); while (n < 0 && errno == EINTR);
  int err = 0;
  if (n < 0) {
    err = errno;
  } else if (n == 0 || (cancelFd >= 0 && (p[1].revents & POLLIN))) {
    // Cancelling is checked before the socket's own result, so it wins when both are ready at
    // once.
    why = n == 0 ? "timed out" : "cancelled";
    close(fd);
    return -1;
  } else {
    socklen_t len = sizeof err;
    // A writable socket only says that the attempt is over; SO_ERROR tells how it ended, with 0
    // for connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err) {
    why = std::strerror(err);
    close(fd);
    return -1;
  }
  return fd;
}
