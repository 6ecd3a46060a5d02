// Shared by the server tests: a receiver that parses the stream as a real one
// would, the log file, port occupation and avahi-browse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_watch.h"
#include "tests/support/wait.h"

namespace halvex_test {

// HOME is a fresh folder with the log's folder, set before main runs.
std::string homeDir();

// The log from the moment of construction on, so that tests sharing a
// process see only their own lines.
class LogMark : public LogWatch {
 public:
  size_t count(const std::string& needle) const { return occurrences(needle); }
  // Waits up to the timeout for the needle to appear count times.
  bool waitFor(const std::string& needle, size_t count = 1, int timeoutMs = 5000) const {
    return waitUntil([&] { return occurrences(needle) >= count; }, timeoutMs);
  }
};

struct Message {
  enum Kind { Hello, Metadata, Frame } kind;
  uint32_t version = 0;  // hello
  std::string json;      // hello, metadata
  uint64_t pts = 0;      // frame
  bool keyframe = false;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> raw;  // the whole message as received
};

class Receiver {
 public:
  // Connects to the loopback address of the given family; rcvbuf > 0 sets
  // SO_RCVBUF before connecting; fromHost > 0 connects from 127.0.0.fromHost
  // (IPv4 only), so that one machine stands for several.
  explicit Receiver(uint16_t port, bool ipv4 = true, int rcvbuf = 0, uint8_t fromHost = 0);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool connected() const { return fd >= 0; }
  int socket() const { return fd; }
  uint16_t localPort() const;
  // Next message, or nothing on EOF, timeout or a malformed stream (then
  // error() says why).
  std::optional<Message> next(int timeoutMs = 5000);
  // True when the server has closed the connection, after draining.
  bool waitEOF(int timeoutMs = 5000);
  // Bytes waiting unread in the socket.
  int pending() const;
  const std::string& error() const { return err; }
  void close();

 private:
  bool readExact(void* out, size_t n, int timeoutMs);
  int fd = -1;
  bool first = true;
  bool eof = false;
  std::string err;
};

// A listening dual-stack socket on the port, or -1 when it is taken.
int occupyPort(uint16_t port);
// Holds every free port of the preferred range except those in keep.
std::vector<int> occupyPreferredPorts(const std::vector<uint16_t>& keep = {});
void closeAll(std::vector<int>& fds);
// Whether this process has a socket listening on the port.
bool listeningHere(uint16_t port);
// Ports of the preferred range that nobody holds now.
std::vector<uint16_t> freePreferredPorts();
// First of n consecutive ports that were free a moment ago, or 0.
uint16_t freePortBlock(int n);

// --- process figures -------------------------------------------------------

// "socket:[inode]" of every socket descriptor the process holds.
std::vector<std::string> socketsOf(int pid);

// Payload whose bytes are derived from the frame number, for checking.
std::vector<uint8_t> framePayload(uint64_t n, size_t size);

// --- avahi ---------------------------------------------------------------

struct BrowsedService {
  std::string name;  // unescaped
  uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value", as avahi-browse prints them
  std::string txtValue(const std::string& key) const;
};

// One fresh `avahi-browse -rpt _halvex._tcp`: the resolved services.
std::vector<BrowsedService> browse();
// Repeats fresh browses until pred holds for the result, up to the timeout.
bool browseUntil(const std::function<bool(const std::vector<BrowsedService>&)>& pred,
                 std::vector<BrowsedService>* last = nullptr, int timeoutMs = 4000);
const BrowsedService* findService(const std::vector<BrowsedService>& list, const std::string& name);

}  // namespace halvex_test
