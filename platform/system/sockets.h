// The stream server's sockets, where the systems differ: every one is
// close-on-exec (a child the host starts holds none of them), non-blocking,
// and never raises SIGPIPE.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

// A TCP socket of the family, or -1 with errno.
int qzStreamSocket(int family);
// The next pending connection of a listener, or -1 with errno; the socket
// is set for sending to a receiver (no delay, no SIGPIPE).
int qzAcceptClient(int listenFd);
// send() that neither blocks nor raises SIGPIPE on a closed connection.
ssize_t qzSendSome(int fd, const void* data, size_t size);
// The poll events that tell whether a receiver's peer has gone, and the
// judgement of what poll returned for them: gone is reset, an error or hung
// up both ways. A peer that only shut its sending side may still read.
short qzPeerGoneEvents();
bool qzPeerGone(const pollfd& p);
