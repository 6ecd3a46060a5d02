#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/dispatch_typed.h"
#include "platform/platform.h"
#include "platform/system/sockets.h"
#include "server/advertiser.h"

// A listener that accept refuses for want of descriptors or memory stays
// readable: it is looked at again after this pause rather than at once.
static constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Connections taken in one turn of the accept source; a steady flood must
// not keep the handler (and so a teardown) from returning.
static constexpr int kAcceptsPerTurn = 256;
// Room for a burst of connects while the accept queue catches up; a full
// backlog drops SYNs, and the client retries only a second later.
static constexpr int kListenBacklog = 128;
// At the receiver limit, a look for receivers that have gone which found
// none is not repeated sooner than this, so a flood of refusals cannot spin.
static constexpr auto kGoneProbeInterval = std::chrono::milliseconds(10);
// Lines per receiver ("client connected", and the line when one goes): a
// burst of this many of each, then this many a second.
static constexpr double kClientLogBurst = 256;
static constexpr double kClientLogPerSecond = 10;
// How often receivers are looked at for a stall.
static constexpr auto kStallSweepInterval = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// The server's clock, shared with its clients (a client's last task may
// run after the server has gone).
struct ServerTime {
  ServerClock clock;
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

// Why a receiver went, for its last line.
enum class Gone { Eof, Reset, Error, HungUp, Backlog, Stalled, Stopped };

// One immutable copy of each message, shared by every backlog holding it.
using Message = std::shared_ptr<const std::vector<uint8_t>>;

static Message shareBytes(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Who moves a client's backlog next: nobody (Idle: empty, write source
// suspended), a drain task on the send queue (Queued), or the write source,
// resumed while the socket is full (Waiting).
enum class Writer { Idle, Queued, Waiting };

struct Client;

// Context of a client's write source. Weak, so that a client can go while
// its source still waits; the source's cancellation closes the socket.
struct WriterLink {
  std::weak_ptr<Client> client;
  int fd;
};

struct Client {
  int fd = -1;
  std::string peer;     // "192.0.2.7:50312" or "[2001:db8::7]:50312"
  std::string address;  // the peer without its port, IPv4 for a mapped one
  std::shared_ptr<const ServerTime> time;
  Clock::time_point connectedAt{};
  dispatch_queue_t sendQueue = nullptr;  // the server's, one reference
  dispatch_source_t writable = nullptr;  // resumed exactly while Waiting
  std::atomic<uint64_t> queuedBytes{0};
  std::atomic<bool> gotKeyframe{false};
  std::atomic<bool> dead{false};
  std::mutex m;  // guards the fields below
  std::deque<Message> backlog;
  size_t sent = 0;          // bytes of the front message already written
  bool frontTaken = false;  // the front message left queuedBytes
  Writer writer = Writer::Idle;
  uint64_t taken = 0;       // bytes the socket has taken, ever
  // Stall watch: what the last look saw taken, and since when nothing was
  // taken while messages waited (still).
  uint64_t seenTaken = 0;
  bool still = false;
  Clock::time_point stillSince{};

  ~Client() {
    if (writable) {
      dispatch_source_cancel(writable);
      // A suspended source delivers no cancellation.
      if (writer != Writer::Waiting) dispatch_resume(writable);
      dispatch_release(writable);
    } else if (fd >= 0) {
      close(fd);
    }
    if (sendQueue) dispatch_release(sendQueue);
  }
};

struct ServerImpl {
  int listenFd = -1;
  uint16_t listenPort = 0;
  ServerPorts ports = kQZPreferredPorts;
  dispatch_queue_t acceptQueue = nullptr;
  dispatch_source_t acceptSource = nullptr;
  std::shared_ptr<const ServerTime> time;
  // Once a second on sendQueue: drops receivers that take nothing.
  dispatch_source_t stallSweep = nullptr;
  dispatch_semaphore_t sweepCancelled = nullptr;
  Advertiser advertiser;
  // Every client's writes, none of which blocks: one thread at a time
  // whatever the receivers do.
  dispatch_queue_t sendQueue = nullptr;
  std::function<void()> onConnect;
  std::mutex mutex;
  std::vector<std::shared_ptr<Client>> clients;
  Message hello;
  // Signalled by the accept source's cancel handler: from then on no accept
  // handler or onConnect runs, and the listening socket is ours to close.
  dispatch_semaphore_t acceptCancelled = nullptr;
  // acceptQueue only.
  bool acceptPaused = false;
  // Last look for gone receivers that found none: of one address's, and of all.
  Clock::time_point futileAddressProbe{}, futileProbe{};

  ~ServerImpl();
};

static void reapDead(ServerImpl* s) {
  std::erase_if(s->clients, [](const std::shared_ptr<Client>& c) { return c->dead.load(); });
}

static void logGone(const Client& c, Gone why, int err);

// Marks the client dead, breaks its connection and lets its backlog go, so
// that a dropped receiver holds no frame. The socket closes with the record.
// The messages are freed elsewhere: the caller may be the encoder's output
// thread or the send queue, and a full backlog is 64 MiB of them. The first
// caller only says why it went; err is the errno behind Error.
static void clientFail(Client& c, Gone why, int err = 0) {
  if (c.dead.exchange(true)) return;
  logGone(c, why, err);
  shutdown(c.fd, SHUT_RDWR);
  auto* gone = new std::deque<Message>;
  {
    std::lock_guard<std::mutex> lock(c.m);
    uint64_t untaken = 0;
    for (size_t i = c.frontTaken ? 1 : 0; i < c.backlog.size(); ++i) untaken += c.backlog[i]->size();
    c.queuedBytes.fetch_sub(untaken);
    gone->swap(c.backlog);
    c.sent = 0;
    c.frontTaken = false;
  }
  qzAsync(dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), [gone] { delete gone; });
}

// Writes as much of the backlog as the socket takes now, on the send queue.
static void drainClient(const std::shared_ptr<Client>& c) {
  for (;;) {
    Message msg;
    size_t from = 0;
    {
      std::lock_guard<std::mutex> lock(c->m);
      if (c->dead.load() || c->backlog.empty()) {
        c->writer = Writer::Idle;
        return;
      }
      msg = c->backlog.front();
      from = c->sent;
      if (!c->frontTaken) {
        c->frontTaken = true;
        c->queuedBytes.fetch_sub(msg->size());
      }
    }
    ssize_t n = 0;
    if (from < msg->size()) {
      n = qzSendSome(c->fd, msg->data() + from, msg->size() - from);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::lock_guard<std::mutex> lock(c->m);
        if (c->dead.load()) {
          c->writer = Writer::Idle;
          return;
        }
        c->writer = Writer::Waiting;
        dispatch_resume(c->writable);
        return;
      }
      if (n <= 0) {
        const int e = n < 0 ? errno : EPIPE;
        // EPIPE: the peer had closed its side, then refused what followed.
        clientFail(*c, e == EPIPE ? Gone::Eof : e == ECONNRESET ? Gone::Reset : Gone::Error, e);
        std::lock_guard<std::mutex> lock(c->m);
        c->writer = Writer::Idle;
        return;
      }
    }
    std::lock_guard<std::mutex> lock(c->m);
    if (c->dead.load()) continue;  // cleared meanwhile; the loop goes idle
    c->sent = from + size_t(n);
    c->taken += uint64_t(n);
    if (c->sent >= msg->size()) {
      c->backlog.pop_front();
      c->sent = 0;
      c->frontTaken = false;
    }
  }
}

static void writableHandler(WriterLink* link) {
  std::shared_ptr<Client> c = link->client.lock();
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(c->m);
    if (c->writer != Writer::Waiting) return;
    dispatch_suspend(c->writable);
    c->writer = Writer::Queued;
  }
  drainClient(c);
}

static void writerCancelled(WriterLink* link) {
  close(link->fd);
  delete link;
}

static void clientEnqueue(const std::shared_ptr<Client>& client, const Message& msg) {
  if (client->dead.load()) return;
  if (client->queuedBytes.load() > kQZMaxQueuedBytes) {
    clientFail(*client, Gone::Backlog);
    return;
  }
  bool kick = false;
  {
    std::lock_guard<std::mutex> lock(client->m);
    if (client->dead.load()) return;
    client->queuedBytes.fetch_add(msg->size());
    client->backlog.push_back(msg);
    if (client->writer == Writer::Idle) {
      client->writer = Writer::Queued;
      kick = true;
    }
  }
  if (kick) qzAsync(client->sendQueue, [client] { drainClient(client); });
}

// Errors of one connection that went away before it was taken; the next
// one may be fine.
static bool acceptErrorPasses(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
#if defined(ENONET)
    case ENONET:
#endif
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// A burst of per-receiver lines of one kind is logged line by line up to
// kClientLogBurst, then at kClientLogPerSecond, the rest counted in one line.
namespace {
struct ClientLog {
  std::mutex m;
  double tokens = kClientLogBurst;
  Clock::time_point last{};
  int unlogged = 0;
};
// Both outlive every server.
ClientLog& connectLog() {
  static ClientLog* log = new ClientLog;
  return *log;
}
ClientLog& goneLog() {
  static ClientLog* log = new ClientLog;
  return *log;
}
}  // namespace

// Whether a line of this kind may be written now; *unlogged is set to the
// lines left out before it, to be counted first.
static bool clientLogTurn(ClientLog& L, int* unlogged) {
  std::lock_guard<std::mutex> lock(L.m);
  const Clock::time_point now = Clock::now();
  if (L.last != Clock::time_point{})
    L.tokens = std::min(kClientLogBurst,
                        L.tokens + std::chrono::duration<double>(now - L.last).count() *
                                       kClientLogPerSecond);
  L.last = now;
  if (L.tokens < 1) {
    ++L.unlogged;
    return false;
  }
  L.tokens -= 1;
  *unlogged = std::exchange(L.unlogged, 0);
  return true;
}

static void logUnconnected(int n) {
  if (n > 0) qzLog("%d more clients connected, not logged one by one", n);
}

static void logUngone(int n) {
  if (n > 0) qzLog("%d more clients gone, not logged one by one", n);
}

static void logConnected(const Client& c) {
  int unlogged = 0;
  if (!clientLogTurn(connectLog(), &unlogged)) return;
  logUnconnected(unlogged);
  qzLog("client connected (fd %d) from %s", c.fd, c.peer.c_str());
}

static void logGone(const Client& c, Gone why, int err) {
  int unlogged = 0;
  if (!clientLogTurn(goneLog(), &unlogged)) return;
  logUngone(unlogged);
  const double stayed = std::chrono::duration<double>(c.time->now() - c.connectedAt).count();
  const char* peer = c.peer.c_str();
  switch (why) {
    case Gone::Backlog:
      qzLog("client fd %d too slow, dropping (%s, stayed %.1f s)", c.fd, peer, stayed);
      return;
    case Gone::Stalled:
      qzLog("client dropped: nothing read for %.0f s (fd %d, %s, stayed %.1f s)", kQZStallSeconds, c.fd, peer,
            stayed);
      return;
    case Gone::Error:
      qzLog("client gone: error, %s (fd %d, %s, stayed %.1f s)", strerror(err), c.fd, peer, stayed);
      return;
    default:
      break;
  }
  const char* what = why == Gone::Eof      ? "EOF"
                     : why == Gone::Reset  ? "reset"
                     : why == Gone::HungUp ? "hung up"
                                           : "server stopped";
  qzLog("client gone: %s (fd %d, %s, stayed %.1f s)", what, c.fd, peer, stayed);
}

static void flushClientLogs() {
  int connected = 0, gone = 0;
  {
    std::lock_guard<std::mutex> lock(connectLog().m);
    connected = std::exchange(connectLog().unlogged, 0);
  }
  {
    std::lock_guard<std::mutex> lock(goneLog().m);
    gone = std::exchange(goneLog().unlogged, 0);
  }
  logUnconnected(connected);
  logUngone(gone);
}

// Whether a receiver with messages waiting has taken no byte for the stall
// limit. Looked at once a second (and at the limit): the watch starts at the
// first look that finds it still, so a drop never comes early.
static bool stalled(Client& c, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(c.m);
  if (c.backlog.empty() || c.taken != c.seenTaken) {
    c.seenTaken = c.taken;
    c.still = false;
    return false;
  }
  if (!c.still) {
    c.still = true;
    c.stillSince = now;
    return false;
  }
  return now - c.stillSince >= std::chrono::duration<double>(kQZStallSeconds);
}

static void sweepStalled(ServerImpl* s) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    clients = s->clients;
  }
  if (clients.empty()) return;
  const Clock::time_point now = s->time->now();
  for (const auto& c : clients)
    if (!c->dead.load() && stalled(*c, now)) clientFail(*c, Gone::Stalled);
}

static void sweepCancelHandler(ServerImpl* s) { dispatch_semaphore_signal(s->sweepCancelled); }

// Why poll says a receiver has gone: the socket's error, else a hang-up
// both ways.
static Gone goneReason(const pollfd& p, int* err) {
  *err = 0;
  if (p.revents & POLLERR) {
    socklen_t len = sizeof *err;
    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, err, &len);
    if (*err == EPIPE) return Gone::Eof;
    if (*err == ECONNRESET) return Gone::Reset;
    if (*err != 0) return Gone::Error;
  }
  return Gone::HungUp;
}

// At a limit: receivers that have really gone (reset, error, hung up both
// ways; nothing was written to them since, so no write has failed) or that
// take nothing must not keep a new one out. A peer that only shut its
// sending side still reads: it stays. Returns how many listed receivers are
// still live. acceptQueue only.
static int dropGoneReceivers(ServerImpl* s, const std::vector<std::shared_ptr<Client>>& listed,
                             Clock::time_point& futileProbe) {
  auto live = [&] {
    return int(std::count_if(listed.begin(), listed.end(),
                             [](const std::shared_ptr<Client>& c) { return !c->dead.load(); }));
  };
  const Clock::time_point now = Clock::now();
  if (futileProbe != Clock::time_point{} && now - futileProbe < kGoneProbeInterval)
    return live();
  std::vector<pollfd> fds;
  fds.reserve(listed.size());
  const short events = qzPeerGoneEvents();
  for (const auto& c : listed) fds.push_back(pollfd{c->fd, events, 0});
  if (poll(fds.data(), nfds_t(fds.size()), 0) > 0) {
    for (size_t i = 0; i < fds.size(); ++i)
      if (!listed[i]->dead.load() && qzPeerGone(fds[i])) {
        int err = 0;
        const Gone why = goneReason(fds[i], &err);
        clientFail(*listed[i], why, err);
      }
  }
  const Clock::time_point at = s->time->now();
  for (const auto& c : listed)
    if (!c->dead.load() && stalled(*c, at)) clientFail(*c, Gone::Stalled);
  const int n = live();
  futileProbe = n >= int(listed.size()) ? now : Clock::time_point{};
  return n;
}

// The peer as "address:port" ("[address]:port" for IPv6) and its address
// alone, an IPv4-mapped one as IPv4. False when the peer has already gone.
static bool peerOf(int fd, std::string* peer, std::string* address) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  bool v6 = false;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      memcpy(&v4, a->sin6_addr.s6_addr + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      v6 = true;
    }
  } else if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    port = ntohs(a->sin_port);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else {
    return false;
  }
  *address = text;
  *peer = (v6 ? "[" + *address + "]" : *address) + ":" + std::to_string(port);
  return true;
}

static void takeConnection(ServerImpl* s, int fd) {
  std::string peer, address;
  if (!peerOf(fd, &peer, &address)) {
    close(fd);  // gone before it was taken
    return;
  }
  std::vector<std::shared_ptr<Client>> listed, sameAddress;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    reapDead(s);
    for (const auto& c : s->clients)
      if (c->address == address) sameAddress.push_back(c);
    if (int(sameAddress.size()) < kQZMaxReceiversPerAddress) sameAddress.clear();
    if (int(s->clients.size()) >= kQZMaxReceivers) listed = s->clients;
  }
  // Only this queue adds clients, so the counts can only fall meanwhile.
  if (!sameAddress.empty()) {
    const int live = dropGoneReceivers(s, sameAddress, s->futileAddressProbe);
    if (live >= kQZMaxReceiversPerAddress) {
      close(fd);
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) < 5)
        qzLog("client refused from %s: %d receivers from this address already", peer.c_str(), live);
      return;
    }
  }
  if (!listed.empty()) {
    const int live = dropGoneReceivers(s, listed, s->futileProbe);
    if (live >= kQZMaxReceivers) {
      close(fd);
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) < 5) qzLog("client refused from %s: %d receivers already", peer.c_str(), live);
      return;
    }
  }

  auto client = std::make_shared<Client>();
  client->fd = fd;
  client->peer = std::move(peer);
  client->address = std::move(address);
  client->time = s->time;
  client->connectedAt = s->time->now();
  client->sendQueue = s->sendQueue;
  dispatch_retain(s->sendQueue);
  client->writable = dispatch_source_create(DISPATCH_SOURCE_TYPE_WRITE, uintptr_t(fd), 0, s->sendQueue);
  if (client->writable) {
    qzSetHandlers<writableHandler, writerCancelled>(client->writable, new WriterLink{client, fd});
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    reapDead(s);
    s->clients.push_back(client);
    // Queued before the client can appear in any copy of the list, so the
    // hello leaves ahead of every metadata and frame message.
    if (s->hello) clientEnqueue(client, s->hello);
  }
  logConnected(*client);
  if (s->onConnect) s->onConnect();
}

static void acceptRetry(ServerImpl* s) {
  s->acceptPaused = false;
  dispatch_resume(s->acceptSource);
}

// Takes waiting connections until the listen queue is empty (or, in a turn
// of the source, up to kAcceptsPerTurn). acceptQueue only.
static void acceptConnections(ServerImpl* s, int most) {
  for (int taken = 0; most <= 0 || taken < most; ++taken) {
    const int fd = qzAcceptClient(s->listenFd);
    if (fd >= 0) {
      takeConnection(s, fd);
      continue;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return;
    if (acceptErrorPasses(e)) continue;
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) < 5) qzLog("accept failed (errno %d), trying again shortly", e);
    if (!s->acceptPaused) {
      s->acceptPaused = true;
      dispatch_suspend(s->acceptSource);
      qzAfter(dispatch_time(DISPATCH_TIME_NOW, std::chrono::nanoseconds(kAcceptRetry).count()), s->acceptQueue,
              [s] { acceptRetry(s); });
    }
    return;
  }
}

static void acceptHandler(ServerImpl* s) { acceptConnections(s, kAcceptsPerTurn); }

static void acceptCancelHandler(ServerImpl* s) { dispatch_semaphore_signal(s->acceptCancelled); }

// A listening socket of the family on the port, or -1 with the step that
// failed and its errno.
static int listenOn(int family, uint16_t port, const char** failed, int* err) {
  const int fd = qzStreamSocket(family);
  if (fd < 0) {
    *failed = "socket";
    *err = errno;
    return -1;
  }
  const int one = 1;
  const int zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  // With SO_REUSEADDR two sockets may bind one port until one listens: a
  // lost listen means another server has the port, so the next is tried.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *failed = "bind";
  } else if (listen(fd, kListenBacklog) != 0) {
    *failed = "listen";
  } else {
    return fd;
  }
  *err = errno;
  close(fd);
  return -1;
}

static uint16_t boundPort(int fd) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return 0;
}

ServerImpl::~ServerImpl() {
  // Wait until no accept handler (and so no onConnect, which may publish)
  // can run any more, before the advertisement and the clients go. A source
  // paused after a failed accept is resumed within kAcceptRetry, and only
  // then delivers its cancellation.
  if (acceptSource) {
    dispatch_source_cancel(acceptSource);
    dispatch_semaphore_wait(acceptCancelled, DISPATCH_TIME_FOREVER);
  }
  if (stallSweep) {
    dispatch_source_cancel(stallSweep);
    dispatch_semaphore_wait(sweepCancelled, DISPATCH_TIME_FOREVER);
  }
  advertiser.withdraw();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Those already gone unnoticed are told as such; the rest go with us.
    std::vector<pollfd> fds;
    for (const auto& c : clients) fds.push_back(pollfd{c->fd, qzPeerGoneEvents(), 0});
    if (!fds.empty()) poll(fds.data(), nfds_t(fds.size()), 0);
    for (size_t i = 0; i < clients.size(); ++i) {
      int err = 0;
      const Gone why = qzPeerGone(fds[i]) ? goneReason(fds[i], &err) : Gone::Stopped;
      clientFail(*clients[i], why, err);
    }
    clients.clear();
  }
  flushClientLogs();
  if (listenFd >= 0) close(listenFd);

  if (acceptSource) dispatch_release(acceptSource);
  if (acceptCancelled) dispatch_release(acceptCancelled);
  if (stallSweep) dispatch_release(stallSweep);
  if (sweepCancelled) dispatch_release(sweepCancelled);
  dispatch_release(acceptQueue);
  dispatch_release(sendQueue);
}

Server::Server(std::function<void()> onConnect, ServerPorts ports, ServerClock clock)
    : impl(std::make_unique<ServerImpl>()) {
  impl->onConnect = std::move(onConnect);
  impl->time = std::make_shared<const ServerTime>(ServerTime{std::move(clock)});
  impl->ports = ports;
  impl->acceptQueue = dispatch_queue_create("halvex.accept", nullptr);
  impl->sendQueue = dispatch_queue_create("halvex.send", nullptr);
}

Server::~Server() = default;

uint16_t Server::start() {
  std::vector<uint16_t> candidates;
  for (unsigned i = 0; i < impl->ports.count && impl->ports.first != 0; ++i) {
    if (impl->ports.first + i > 65535) break;
    candidates.push_back(uint16_t(impl->ports.first + i));
  }
  candidates.push_back(0);  // the system chooses

  // IPv6 with IPv4-mapped addresses where the machine has IPv6; IPv4 alone
  // where it cannot be made or bound.
  int family = AF_INET6;
  int fd = -1;
  for (size_t i = 0; i < candidates.size() && fd < 0; ++i) {
    const char* failed = "";
    int err = 0;
    fd = listenOn(family, candidates[i], &failed, &err);
    if (fd < 0 && family == AF_INET6 &&
        (strcmp(failed, "socket") == 0 || (strcmp(failed, "bind") == 0 && err != EADDRINUSE))) {
      qzLog("IPv6 listener failed (%s, errno %d), listening on IPv4", failed, err);
      family = AF_INET;
      fd = listenOn(family, candidates[i], &failed, &err);
    }
  }
  if (fd < 0) return 0;
  const uint16_t port = boundPort(fd);
  if (port == 0) {
    close(fd);
    return 0;
  }

  impl->listenFd = fd;
  impl->listenPort = port;
  impl->acceptCancelled = dispatch_semaphore_create(0);
  impl->acceptSource = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, uintptr_t(fd), 0,
                                              impl->acceptQueue);
  qzSetHandlers<acceptHandler, acceptCancelHandler>(impl->acceptSource, impl.get());
  dispatch_resume(impl->acceptSource);

  impl->sweepCancelled = dispatch_semaphore_create(0);
  impl->stallSweep = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, impl->sendQueue);
  if (impl->stallSweep) {
    const int64_t interval = std::chrono::nanoseconds(kStallSweepInterval).count();
    qzSetHandlers<sweepStalled, sweepCancelHandler>(impl->stallSweep, impl.get());
    dispatch_source_set_timer(impl->stallSweep, dispatch_time(DISPATCH_TIME_NOW, interval),
                              uint64_t(interval), uint64_t(interval / 10));
    dispatch_resume(impl->stallSweep);
  }

  qzLog("listening on port %u", unsigned(port));
  return port;
}

uint16_t Server::port() const { return impl->listenPort; }

void Server::waitForConnects() {
  if (impl->listenFd < 0) return;
  ServerImpl* s = impl.get();
  qzSync(impl->acceptQueue, [s] { acceptConnections(s, 0); });
}

bool Server::hasClients() {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return std::any_of(impl->clients.begin(), impl->clients.end(),
                     [](const std::shared_ptr<Client>& c) { return !c->dead.load(); });
}

void Server::publish(const std::string& name, int width, int height, double fps,
                     const std::string& colorspace) {
  const std::string json = buildMetadataJSON(name, width, height, fps, colorspace);
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->hello = shareBytes(buildHello(json));
    clients = impl->clients;
  }
  if (!clients.empty()) {
    const Message metadata = shareBytes(buildMetadataMessage(json));
    for (const auto& c : clients) clientEnqueue(c, metadata);
  }
  impl->advertiser.advertise(name, width, height, colorspace, impl->listenPort);
}

void Server::sendFrame(const uint8_t* data, size_t size, bool keyframe, uint64_t pts) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    reapDead(impl.get());
    clients = impl->clients;
  }
  if (clients.empty()) return;
  std::vector<uint8_t> bytes = buildFrameMessage(data, size, keyframe, pts);
  if (bytes.empty()) return;
  // One copy for every receiver; each backlog still counts its bytes.
  const Message message = shareBytes(std::move(bytes));

  // A keyframe admits every client; other frames go only to admitted ones.
  for (const auto& c : clients) {
    if (c->dead.load()) continue;
    if (keyframe)
      c->gotKeyframe.store(true);
    else if (!c->gotKeyframe.load())
      continue;
    clientEnqueue(c, message);
  }
}
