#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "plugin/log.h"
#include "server/advertiser.h"

// Where SO_NOSIGPIPE exists it is set on each socket; elsewhere every send
// asks not to raise SIGPIPE on a closed connection.
#if defined(SO_NOSIGPIPE)
static constexpr int kSendFlags = 0;
#else
static constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

struct Client {
  int fd = -1;
  dispatch_queue_t queue = nullptr;
  std::atomic<uint64_t> queuedBytes{0};
  std::atomic<bool> gotKeyframe{false};
  std::atomic<bool> dead{false};

  ~Client() {
    if (queue) dispatch_release(queue);
    if (fd >= 0) close(fd);
  }
};

struct ServerImpl {
  int listenFd = -1;
  uint16_t listenPort = 0;
  dispatch_queue_t acceptQueue = nullptr;
  dispatch_source_t acceptSource = nullptr;
  Advertiser advertiser;
  std::function<void()> onConnect;
  std::mutex mutex;
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<uint8_t> hello;
  // Signalled by the accept source's cancel handler: from then on no accept
  // handler or onConnect runs, and the listening socket is ours to close.
  dispatch_semaphore_t acceptCancelled = nullptr;

  ~ServerImpl();
};

struct SendTask {
  std::shared_ptr<Client> client;
  std::vector<uint8_t> bytes;
};

static void reapDead(ServerImpl* s) {
  std::erase_if(s->clients, [](const std::shared_ptr<Client>& c) { return c->dead.load(); });
}

static void sendTask(void* context) {
  std::unique_ptr<SendTask> task(static_cast<SendTask*>(context));
  Client& c = *task->client;
  c.queuedBytes.fetch_sub(task->bytes.size());
  if (c.dead.load() || task->bytes.empty()) return;
  const uint8_t* p = task->bytes.data();
  size_t left = task->bytes.size();
  while (left > 0) {
    const ssize_t n = send(c.fd, p, left, kSendFlags);
    if (n <= 0) {
      c.dead.store(true);
      shutdown(c.fd, SHUT_RDWR);
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

static void clientEnqueue(const std::shared_ptr<Client>& client, std::vector<uint8_t>&& bytes) {
  if (client->dead.load()) return;
  if (client->queuedBytes.load() > kQZMaxQueuedBytes) {
    if (client->dead.exchange(true)) return;
    qzLog("client fd %d too slow, dropping", client->fd);
    shutdown(client->fd, SHUT_RDWR);
    return;
  }
  client->queuedBytes.fetch_add(bytes.size());
  dispatch_async_f(client->queue, new SendTask{client, std::move(bytes)}, sendTask);
}

static void acceptHandler(void* context) {
  ServerImpl* s = static_cast<ServerImpl*>(context);
  const int fd = accept(s->listenFd, nullptr, nullptr);
  if (fd < 0) return;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#if defined(SO_NOSIGPIPE)
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  auto client = std::make_shared<Client>();
  client->fd = fd;
  client->queue = dispatch_queue_create("halvex.client", nullptr);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    reapDead(s);
    s->clients.push_back(client);
    // Queued before the client can appear in any copy of the list, so the
    // hello leaves ahead of every metadata and frame message.
    if (!s->hello.empty()) clientEnqueue(client, std::vector<uint8_t>(s->hello));
  }
  qzLog("client connected (fd %d)", fd);
  if (s->onConnect) s->onConnect();
}

static void acceptCancelHandler(void* context) {
  dispatch_semaphore_signal(static_cast<ServerImpl*>(context)->acceptCancelled);
}

static bool bindPort(int fd, uint16_t port) {
  sockaddr_in6 addr;
  memset(&addr, 0, sizeof addr);
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

ServerImpl::~ServerImpl() {
  // Wait until no accept handler (and so no onConnect, which may publish)
  // can run any more, before the advertisement and the clients go.
  if (acceptSource) {
    dispatch_source_cancel(acceptSource);
    dispatch_semaphore_wait(acceptCancelled, DISPATCH_TIME_FOREVER);
  }
  advertiser.withdraw();
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& c : clients) {
      c->dead.store(true);
      shutdown(c->fd, SHUT_RDWR);
    }
    clients.clear();
  }
  if (listenFd >= 0) close(listenFd);

  if (acceptSource) dispatch_release(acceptSource);
  if (acceptCancelled) dispatch_release(acceptCancelled);
  dispatch_release(acceptQueue);
}

Server::Server(std::function<void()> onConnect) : impl(std::make_unique<ServerImpl>()) {
  impl->onConnect = std::move(onConnect);
  impl->acceptQueue = dispatch_queue_create("halvex.accept", nullptr);
}

Server::~Server() = default;

uint16_t Server::start() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  const int one = 1;
  const int zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);

  bool bound = false;
  for (uint16_t i = 0; i < 10 && !bound; ++i) bound = bindPort(fd, uint16_t(kQZFirstPort + i));
  if (!bound && !bindPort(fd, 0)) {
    close(fd);
    return 0;
  }

  sockaddr_in6 addr;
  memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ntohs(addr.sin6_port) == 0) {
    close(fd);
    return 0;
  }
  const uint16_t port = ntohs(addr.sin6_port);
  if (listen(fd, 8) != 0) {
    close(fd);
    return 0;
  }

  impl->listenFd = fd;
  impl->listenPort = port;
  impl->acceptCancelled = dispatch_semaphore_create(0);
  impl->acceptSource = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, uintptr_t(fd), 0,
                                              impl->acceptQueue);
  dispatch_set_context(impl->acceptSource, impl.get());
  dispatch_source_set_event_handler_f(impl->acceptSource, acceptHandler);
  dispatch_source_set_cancel_handler_f(impl->acceptSource, acceptCancelHandler);
  dispatch_resume(impl->acceptSource);

  qzLog("listening on port %u", unsigned(port));
  return port;
}

uint16_t Server::port() const { return impl->listenPort; }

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
    impl->hello = buildHello(json);
    clients = impl->clients;
  }
  for (const auto& c : clients) clientEnqueue(c, buildMetadataMessage(json));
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
  std::vector<uint8_t> message = buildFrameMessage(data, size, keyframe, pts);
  if (message.empty()) return;

  // A keyframe admits every client; other frames go only to admitted ones.
  std::erase_if(clients, [keyframe](const std::shared_ptr<Client>& c) {
    if (c->dead.load()) return true;
    if (keyframe) {
      c->gotKeyframe.store(true);
      return false;
    }
    return !c->gotKeyframe.load();
  });
  // Each client gets its own copy; the last one takes the original.
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i + 1 < clients.size())
      clientEnqueue(clients[i], std::vector<uint8_t>(message));
    else
      clientEnqueue(clients[i], std::move(message));
  }
}
