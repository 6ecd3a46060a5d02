// The toolkit's receiver, under the names the stream and fault tests use.
#pragma once

// Test files have long had the socket headers from here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/receiver.h"

using halvex_test::ReceivedMessage;
using halvex_test::TestReceiver;
