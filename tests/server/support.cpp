/*
 * Lets tests look at the server from outside: through its stream, its ports and its advertisement.
 * A Receiver connects in its constructor; next() then cuts the byte stream into messages with
 * readExact, which shares the eof flag with waitEOF. The port helpers rest on occupyPort, which
 * finds out whether a port is free by binding and listening on it, and the caller closes the
 * descriptors it is handed. For DNS-SD, browse() turns the output of avahi-browse into
 * BrowsedService values, and browseUntil repeats it until a condition holds or time runs out.
 */
#include "tests/server/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/server.h"
#include "tests/support/private_home.h"
#include "tests/support/receiver.h"

namespace halvex_test {

namespace {

uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t u64(const uint8_t* p) { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; }

}  // namespace

std::string homeDir() { return privateHome(); }

// --- Receiver ----------------------------------------------------------------

Receiver::Receiver(uint16_t port, bool ipv4, int rcvbuf, uint8_t fromHost) {
  if (fromHost == 0) {
    fd = connectLoopback(port, ipv4, rcvbuf, &err);
    return;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::string("socket: ") + strerror(errno);
    return;
  }
  // The size has to be set before connect, because TCP fixes its window scale from it during the
  // handshake.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000000u | fromHost);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    err = std::string("connect from 127.0.0.") + std::to_string(fromHost) + ": " + strerror(errno);
    ::close(fd);
    fd = -1;
  }
}

Receiver::~Receiver() { close(); }

void Receiver::close() {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as gone, so that a second close() or the destructor does not close a
  // number the process has since given to something else.
  fd = -1;
}

uint16_t Receiver::localPort() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

int Receiver::pending() const {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

bool Receiver::readExact(void* out, size_t n, int timeoutMs) {
  uint8_t* p = static_cast<uint8_t*>(out);
  // One deadline covers the whole read, so a peer that trickles single bytes cannot extend it. A
  // remainder below one millisecond truncates to 0 and counts as a timeout.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = "timeout";
      return false;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, int(left.count())) <= 0) continue;
    const ssize_t r = recv(fd, p, n, 0);
    if (r == 0) {
      eof = true;
      err = "eof";
      return false;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      // A failed connection is treated like a closed one: with eof set, next() returns nothing
      // from now on and waitEOF() reports true. A timeout leaves eof alone, but bytes already
      // taken from the socket are not put back.
      eof = true;
      err = std::string("recv: ") + strerror(errno);
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The timeout applies to each read, so a message that arrives in several parts can take several
// times as long.
std::optional<Message> Receiver::next(int timeoutMs) {
  if (fd < 0 || eof) return std::nullopt;
  uint8_t head[8];
  if (!readExact(head, 4, timeoutMs)) return std::nullopt;
  Message m;
  // Only the first four bytes of a connection can be the hello's magic; later the same value would
  // be read as a message type. A first message without it is parsed as an ordinary one.
  const bool hello = first && memcmp(head, kQZStreamMagic, 4) == 0;
  first = false;
  if (!readExact(head + 4, 4, timeoutMs)) return std::nullopt;
  if (hello) {
    uint8_t len[4];
    if (!readExact(len, 4, timeoutMs)) return std::nullopt;
    m.kind = Message::Hello;
    m.version = u32(head + 4);
    const uint32_t n = u32(len);
    if (n > kQZMaxMetadataJSON) {
      err = "hello JSON too long";
      return std::nullopt;
    }
    m.json.resize(n);
    if (n && !readExact(m.json.data(), n, timeoutMs)) return std::nullopt;
    m.raw.assign(head, head + 8);
    m.raw.insert(m.raw.end(), len, len + 4);
    m.raw.insert(m.raw.end(), m.json.begin(), m.json.end());
    return m;
  }
  const uint32_t type = u32(head);
  const uint32_t length = u32(head + 4);
  m.raw.assign(head, head + 8);
  if (type == kQZMsgMetadata) {
    if (length > kQZMaxMetadataJSON) {
      err = "metadata JSON too long";
      return std::nullopt;
    }
    m.kind = Message::Metadata;
    m.json.resize(length);
    if (length && !readExact(m.json.data(), length, timeoutMs)) return std::nullopt;
    m.raw.insert(m.raw.end(), m.json.begin(), m.json.end());
    return m;
  }
  // A frame's length counts the 16 bytes of its own header, so 16 means an empty payload and
  // anything less would wrap around in the subtraction below.
  if (type != kQZMsgFrame || length < 16) {
    err = "bad message type " + std::to_string(type) + " length " + std::to_string(length);
    return std::nullopt;
  }
  m.kind = Message::Frame;
  uint8_t fh[16];
  if (!readExact(fh, 16, timeoutMs)) return std::nullopt;
  m.pts = u64(fh);
  if (fh[8] > 1) {
    err = "bad keyframe flag";
    return std::nullopt;
  }
  m.keyframe = fh[8] == 1;
  for (int i = 9; i < 16; ++i)
    if (fh[i] != 0) {
      err = "reserved byte not zero";
      return std::nullopt;
    }
  m.payload.resize(length - 16);
  if (!m.payload.empty() && !readExact(m.payload.data(), m.payload.size(), timeoutMs))
    return std::nullopt;
  m.raw.insert(m.raw.end(), fh, fh + 16);
  m.raw.insert(m.raw.end(), m.payload.begin(), m.payload.end());
  return m;
}

bool Receiver::waitEOF(int timeoutMs) {
  if (fd < 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<uint8_t> sink(1 << 16);
  for (;;) {
    if (eof) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, int(left.count())) <= 0) continue;
    const ssize_t r = recv(fd, sink.data(), sink.size(), 0);
    if (r == 0 || (r < 0 && errno != EINTR)) eof = true;
  }
}

// --- Process figures ---------------------------------------------------------

std::vector<std::string> socketsOf(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) out.push_back(target);
  }
  return out;
}

// --- Ports -------------------------------------------------------------------

int occupyPort(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // As the server binds: connections of earlier tests lingering in
  // TIME_WAIT on the port do not make it taken.
  const int zero = 0, one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With IPV6_V6ONLY off the bind covers IPv4 as well, so a port on which an IPv4 listener sits
  // also counts as taken.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<int> occupyPreferredPorts(const std::vector<uint16_t>& keep) {
  std::vector<int> fds;
  for (uint16_t p = kQZFirstPort; p < kQZFirstPort + 10; ++p) {
    bool kept = false;
    for (uint16_t k : keep) kept = kept || k == p;
    if (kept) continue;
    const int fd = occupyPort(p);
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

bool listeningHere(uint16_t port) {
  // Inodes of listening sockets on the port, then whether one is ours.
  std::vector<std::string> inodes;
  // A dual-stack socket is listed in tcp6, an IPv4 one in tcp.
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      // State 0A is LISTEN, and the local address is written in hex as address:port, so port 8080
      // reads 1F90.
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    for (const auto& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  }
  return false;
}

uint16_t freePortBlock(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Port 0 lets the kernel choose the start; the next n - 1 ports are then tried one after the
    // other while the earlier ones stay held.
    std::vector<int> held{occupyPort(0)};
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    if (held[0] < 0 || getsockname(held[0], reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      closeAll(held);
      continue;
    }
    const uint16_t first = ntohs(a.sin6_port);
    // Keeps the block within the port range: from 65534 with n = 3 the last port would be 65536,
    // which the cast in the loop would wrap to 0.
    bool ok = first > 0 && first + n - 1 <= 65535;
    for (int i = 1; i < n && ok; ++i) {
      held.push_back(occupyPort(uint16_t(first + i)));
      ok = held.back() >= 0;
    }
    closeAll(held);
    if (ok) return first;
  }
  return 0;
}

std::vector<uint16_t> freePreferredPorts() {
  std::vector<uint16_t> ports;
  for (uint16_t p = kQZFirstPort; p < kQZFirstPort + 10; ++p) {
    const int fd = occupyPort(p);
    if (fd >= 0) {
      ports.push_back(p);
      ::close(fd);
    }
  }
  return ports;
}

std::vector<uint8_t> framePayload(uint64_t n, size_t size) {
  std::vector<uint8_t> v(size);
  // The product is cut to 32 bits, so frame numbers that differ by 2^32 share a payload. For n = 0
  // the seed is 1, the first step gives 0x41C67EA6, and the first byte is the top one of that,
  // 0x41.
  uint32_t x = uint32_t(n * 2654435761u + 1);
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = uint8_t(x >> 24);
  }
  return v;
}

// --- avahi-browse ------------------------------------------------------------

static std::string unescapeLabel(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash and three digits stand for one byte in decimal, so \032 becomes a space. Before
    // anything else the backslash is dropped and the next character kept, so \. becomes a dot.
    if (s[i] == '\\' && i + 3 < s.size() && isdigit(uint8_t(s[i + 1])) &&
        isdigit(uint8_t(s[i + 2])) && isdigit(uint8_t(s[i + 3]))) {
      out.push_back(char(std::stoi(s.substr(i + 1, 3))));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The input "v=1" "w=640" yields the items v=1 and w=640. Inside quotes a backslash keeps the next
// character as it is, so an escaped quote does not end the item.
static std::vector<std::string> parseTxt(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      ++i;
      continue;
    }
    std::string item;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      item.push_back(s[i]);
    }
    ++i;
    out.push_back(item);
  }
  return out;
}

std::string BrowsedService::txtValue(const std::string& key) const {
  // Comparing with the = included keeps the key w from matching width=640.
  for (const auto& t : txt)
    if (t.compare(0, key.size() + 1, key + "=") == 0) return t.substr(key.size() + 1);
  return "<absent>";
}

std::vector<BrowsedService> browse() {
  std::vector<BrowsedService> out;
  FILE* p = popen("timeout 6 avahi-browse -rpt _halvex._tcp 2>/dev/null", "r");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // Lines with = are resolved services; those with + only announce a name and carry no port.
    if (l.empty() || l[0] != '=') continue;
    // =;iface;proto;name;type;domain;host;address;port;txt
    std::vector<std::string> f;
    size_t start = 0;
    // Nine splits at most: the rest of the line is the TXT field, which may hold semicolons of its
    // own.
    for (int k = 0; k < 9; ++k) {
      size_t semi = l.find(';', start);
      if (semi == std::string::npos) break;
      f.push_back(l.substr(start, semi - start));
      start = semi + 1;
    }
    f.push_back(l.substr(start));
    if (f.size() < 10) continue;
    BrowsedService s;
    s.name = unescapeLabel(f[3]);
    s.port = uint16_t(atoi(f[8].c_str()));
    s.txt = parseTxt(f[9]);
    bool dup = false;
    // avahi-browse reports a service once for each interface and protocol; the first entry for a
    // name wins.
    for (const auto& o : out) dup = dup || o.name == s.name;
    if (!dup) out.push_back(s);
  }
  pclose(p);
  return out;
}

bool browseUntil(const std::function<bool(const std::vector<BrowsedService>&)>& pred,
                 std::vector<BrowsedService>* last, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<BrowsedService> list = browse();
    // At least one browse is done, and the clock is looked at only after a miss, so the call can
    // run past the timeout by the length of a browse. The list is stored either way, so a caller
    // can print it on failure.
    const bool ok = pred(list);
    if (last) *last = list;
    if (ok) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

const BrowsedService* findService(const std::vector<BrowsedService>& list,
                                  const std::string& name) {
  for (const auto& s : list)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace halvex_test

// libdbus (under Avahi's library) takes its own locks in orders ThreadSanitizer
// takes for inversions; the library is not ours to change.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  // ThreadSanitizer's runtime finds this function by its fixed name, and the attributes keep it
  // exported although nothing here calls it. The line reads as report type, colon, pattern.
  return "deadlock:libdbus-1.so\n";
}
