/*
 * Finds streams through DNS-SD, turns a found one into addresses and opens TCP connections. The
 * DNS-SD calls are asynchronous: a call yields a ref with a socket, pump() polls those sockets,
 * and processing a ready one runs a callback that fills the context handed over at the start. This
 * happens in the caller's thread without locks, but a context must stay in place until its ref is
 * freed. A caller browses, asks for the addresses of a resolved entry, then tries them one by one.
 */
#include "tools/halvex-recv/discovery.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kServiceType = "_halvex._tcp";

using Clock = std::chrono::steady_clock;

struct Browse;

// Context of one resolve. It names its entry by index because Browse::found may reallocate, and it
// is held by unique_ptr so that its own address, which DNS-SD keeps, survives growth of the list.
struct Pending {
  Browse* browse = nullptr;
  DNSServiceRef ref = nullptr;
  size_t index = 0;  // into Browse::found
  bool done = false;
};

struct Browse {
  std::vector<FoundStream> found;
  std::vector<std::unique_ptr<Pending>> resolves;
  DNSServiceErrorType browseError = 0;
  const std::string* wantName = nullptr;
  bool matched = false;
};

struct AddrQuery {
  std::vector<std::string> addrs;
  bool done = false;
};

}  // namespace

static void quietAvahi() { setenv("AVAHI_COMPAT_NOWARN", "1", 0); }

// TXT values carry a length and no terminator, hence the explicit size. An absent key and a key
// without a value both give "".
static std::string txtValue(uint16_t len, const unsigned char* txt, const char* key) {
  uint8_t vlen = 0;
  const void* v = TXTRecordGetValuePtr(len, txt, key, &vlen);
  return v ? std::string(static_cast<const char*>(v), vlen) : std::string();
}

static void DNSSD_API resolveReply(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex, DNSServiceErrorType err,
                                   const char*, const char* host, uint16_t port, uint16_t txtLen,
                                   const unsigned char* txt, void* ctx) {
  Pending& pend = *static_cast<Pending*>(ctx);
  Browse& b = *pend.browse;
  // Set ahead of the error check so that a failed resolve has its ref released too.
  pend.done = true;
  if (err != kDNSServiceErr_NoError) return;
  FoundStream& s = b.found[pend.index];
  s.resolved = true;
  s.host = host ? host : "";
  s.port = ntohs(port);
  if (interfaceIndex) s.interfaceIndex = interfaceIndex;
  s.v = txtValue(txtLen, txt, "v");
  s.w = txtValue(txtLen, txt, "w");
  s.h = txtValue(txtLen, txt, "h");
  s.cs = txtValue(txtLen, txt, "cs");
  // Ends the pump early. A listing has no wantName and runs to the timeout.
  if (b.wantName && s.name == *b.wantName) b.matched = true;
}

static void DNSSD_API browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  DNSServiceErrorType err, const char* name, const char* regtype,
                                  const char* domain, void* ctx) {
  Browse& b = *static_cast<Browse*>(ctx);
  if (err != kDNSServiceErr_NoError) {
    b.browseError = err;
    return;
  }
  // Removals are ignored, so a stream that goes away while browsing stays in the list.
  if (!(flags & kDNSServiceFlagsAdd) || !name) return;
  std::string dom = domain ? domain : "";
  if (b.wantName && *b.wantName != name) return;
  // The first announcement of a name and domain wins, and its interface is the one used for the
  // resolve.
  for (const FoundStream& s : b.found)
    if (s.name == name && s.domain == dom) return;  // seen on another interface or protocol
  FoundStream s;
  s.name = name;
  s.domain = dom;
  s.interfaceIndex = interfaceIndex;
  b.found.push_back(s);
  auto pend = std::make_unique<Pending>();
  pend->browse = &b;
  pend->index = b.found.size() - 1;
  DNSServiceErrorType e =
      DNSServiceResolve(&pend->ref, 0, interfaceIndex, name, regtype, domain, resolveReply, pend.get());
  if (e != kDNSServiceErr_NoError) {
    // A null ref marked done is neither polled nor freed; the entry stays in found as unresolved.
    pend->ref = nullptr;
    pend->done = true;
  }
  b.resolves.push_back(std::move(pend));
}

static std::string dnssdError(DNSServiceErrorType e) {
  std::string s = "DNS-SD error " + std::to_string(e);
  // -65563 is ServiceNotRunning, which older headers lack.
  if (e == -65563 || e == kDNSServiceErr_Unknown) s += " (is avahi-daemon running?)";
  return s;
}

// Polls the given refs until `until` or stop() is true.
template <typename Refs, typename Stop>
static void pump(Refs refs, Clock::time_point until, Stop stop) {
  while (!stop()) {
    // Collected anew each round, because callbacks start further resolves and finished ones drop
    // out.
    std::vector<DNSServiceRef> live = refs();
    if (live.empty()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    std::vector<pollfd> fds;
    for (DNSServiceRef r : live) fds.push_back({DNSServiceRefSockFD(r), POLLIN, 0});
    int n = poll(fds.data(), fds.size(), int(left > 100 ? 100 : left));
    if (n <= 0) continue;
    // live and fds match by index. A callback that starts a resolve here changes neither; the new
    // ref joins in the next round.
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents) DNSServiceProcessResult(live[i]);
  }
}

bool qzBrowseStreams(double timeout, const std::string* wantName, std::vector<FoundStream>& out,
                     std::string& err) {
  quietAvahi();
  Browse b;
  b.wantName = wantName;
  DNSServiceRef browse = nullptr;
  DNSServiceErrorType e = DNSServiceBrowse(&browse, 0, 0, kServiceType, nullptr, browseReply, &b);
  if (e != kDNSServiceErr_NoError) {
    err = "cannot browse for " + std::string(kServiceType) + ": " + dnssdError(e);
    return false;
  }
  auto until = Clock::now() + std::chrono::milliseconds(int64_t(timeout * 1000));
  auto refs = [&] {
    std::vector<DNSServiceRef> r{browse};
    for (auto& p : b.resolves) {
      // Finished resolves are freed here, between rounds, and not in their callback, where
      // DNSServiceProcessResult is still working on the ref.
      if (p->done && p->ref) {
        DNSServiceRefDeallocate(p->ref);
        p->ref = nullptr;
      }
      if (p->ref) r.push_back(p->ref);
    }
    return r;
  };
  pump(refs, until, [&] { return b.matched || b.browseError != 0; });
  // Refs still running lead back into b through their contexts, so they must go before b leaves
  // scope.
  for (auto& p : b.resolves)
    if (p->ref) DNSServiceRefDeallocate(p->ref);
  DNSServiceRefDeallocate(browse);
  if (b.browseError) {
    err = "browsing for " + std::string(kServiceType) + " failed: " + dnssdError(b.browseError);
    return false;
  }
  // Streams that did not resolve in time are included, with resolved still false.
  out = std::move(b.found);
  return true;
}

static void DNSSD_API addrReply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err, const char*,
                                uint16_t rrtype, uint16_t, uint16_t rdlen, const void* rdata, uint32_t, void* ctx) {
  AddrQuery& q = *static_cast<AddrQuery*>(ctx);
  if (err != kDNSServiceErr_NoError) {
    q.done = true;
    return;
  }
  if (!(flags & kDNSServiceFlagsAdd)) return;
  char text[INET6_ADDRSTRLEN] = {};
  // The record length must fit the address family, so inet_ntop reads 4 or 16 bytes that are
  // really there. Anything else leaves text empty and adds no address.
  if (rrtype == kDNSServiceType_A && rdlen == 4)
    inet_ntop(AF_INET, rdata, text, sizeof text);
  else if (rrtype == kDNSServiceType_AAAA && rdlen == 16)
    inet_ntop(AF_INET6, rdata, text, sizeof text);
  if (text[0]) q.addrs.push_back(text);
  q.done = true;
}

static std::string trimDot(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

static bool isThisHost(const FoundStream& s) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  // gethostname may leave a truncated name without a terminator.
  name[sizeof name - 1] = '\0';
  std::string host = trimDot(s.host);
  std::string mine = name;
  if (host == mine || host == mine + ".local" || host == "localhost") return true;
  char ifname[IF_NAMESIZE] = {};
  // A service found on the loopback interface is on this machine, whatever host name it gives.
  return s.interfaceIndex && if_indextoname(s.interfaceIndex, ifname) && std::strcmp(ifname, "lo") == 0;
}

std::vector<std::string> qzStreamAddresses(const FoundStream& s, double timeout, std::string& err) {
  std::vector<std::string> addrs;
  std::string host = trimDot(s.host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int g = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (g == 0) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
        addrs.push_back(text);
    }
    freeaddrinfo(res);
    if (!addrs.empty()) return addrs;
  }
  // No nss-mdns: ask the mDNS daemon for the host's address records.
  quietAvahi();
  AddrQuery q4, q6;
  DNSServiceRef r4 = nullptr, r6 = nullptr;
  if (DNSServiceQueryRecord(&r4, 0, s.interfaceIndex, host.c_str(), kDNSServiceType_A, kDNSServiceClass_IN,
                            addrReply, &q4) != kDNSServiceErr_NoError)
    r4 = nullptr;
  if (DNSServiceQueryRecord(&r6, 0, s.interfaceIndex, host.c_str(), kDNSServiceType_AAAA, kDNSServiceClass_IN,
                            addrReply, &q6) != kDNSServiceErr_NoError)
    r6 = nullptr;
  // Waits two seconds at most: a timeout of 5 gives 2000 ms, one of 0.5 gives 500 ms.
  auto until = Clock::now() + std::chrono::milliseconds(int64_t((timeout < 2.0 ? timeout : 2.0) * 1000));
  auto refs = [&] {
    std::vector<DNSServiceRef> r;
    // Once both queries are done the list is empty, and pump() returns before the time is up.
    if (r4 && !q4.done) r.push_back(r4);
    if (r6 && !q6.done) r.push_back(r6);
    return r;
  };
  // Stop on the first address; the other family is only a bonus.
  pump(refs, until, [&] { return !q4.addrs.empty() || !q6.addrs.empty(); });
  if (r4) DNSServiceRefDeallocate(r4);
  if (r6) DNSServiceRefDeallocate(r6);
  // IPv4 addresses go first. A link-local one is dropped when no interface is known, as it could
  // not be reached without.
  for (auto* q : {&q4, &q6})
    for (const std::string& a : q->addrs)
      if (a.rfind("fe80:", 0) != 0 || s.interfaceIndex) addrs.push_back(a);
  // A link-local IPv6 address needs its interface.
  char ifname[IF_NAMESIZE] = {};
  // For example, fe80::1 found on eth0 becomes fe80::1%eth0, a form getaddrinfo accepts.
  for (std::string& a : addrs)
    if (a.rfind("fe80:", 0) == 0 && if_indextoname(s.interfaceIndex, ifname)) a += std::string("%") + ifname;
  if (!addrs.empty()) return addrs;
  if (isThisHost(s)) return {"127.0.0.1", "::1"};
  err = "cannot resolve host '" + host + "'" + (g ? std::string(": ") + gai_strerror(g) : std::string());
  return addrs;
}

int qzConnectAddress(const addrinfo* a, double timeout, int cancelFd, std::string& why) {
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    why = std::strerror(errno);
    close(fd);
    return -1;
  }
  pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
  int n;
  do n = poll(p, cancelFd >= 0 ? 2 : 1, int(timeout * 1000)); while (n < 0 && errno == EINTR);
  int err = 0;
  if (n < 0) {
    err = errno;
  } else if (n == 0 || (cancelFd >= 0 && (p[1].revents & POLLIN))) {
    why = n == 0 ? "timed out" : "cancelled";
    close(fd);
    return -1;
  } else {
    socklen_t len = sizeof err;
    // A failed connect wakes the poll as well, so SO_ERROR has to tell success, 0, from failure.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err) {
    why = std::strerror(err);
    close(fd);
    return -1;
  }
  return fd;
}
