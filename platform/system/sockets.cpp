#include "platform/system/sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Unused where both callers set the flags atomically.
[[maybe_unused]] static int closeOnExecNonBlocking(int fd) {
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
}

int qzStreamSocket(int family) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  return closeOnExecNonBlocking(socket(family, SOCK_STREAM, 0));  // FD_CLOEXEC at once: no SOCK_CLOEXEC here
#endif
}

int qzAcceptClient(int listenFd) {
#if defined(__linux__)
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  const int fd = closeOnExecNonBlocking(accept(listenFd, nullptr, nullptr));  // FD_CLOEXEC: no accept4 here
#endif
  // Returns before setsockopt can overwrite accept's errno.
  if (fd < 0) return fd;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#if defined(SO_NOSIGPIPE)
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

ssize_t qzSendSome(int fd, const void* data, size_t size) {
#if defined(MSG_NOSIGNAL)
  return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
#else
  return send(fd, data, size, MSG_DONTWAIT);  // SO_NOSIGPIPE is set on the socket
#endif
}

short qzPeerGoneEvents() {
#if defined(__linux__)
  return 0;  // POLLHUP and POLLERR are reported unasked
#else
  return POLLIN;
#endif
}

bool qzPeerGone(const pollfd& p) {
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
#if defined(__linux__)
  return false;
#else
  // Nothing is read from receivers, so readable means the peer shut its
  // side (it may still read: not gone) or an error.
  if (!(p.revents & POLLIN)) return false;
  char byte;
  return recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
         errno != EINTR;
#endif
}
