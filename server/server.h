// The stream server: a TCP listener that greets each receiver with the
// latest hello, fans frames and metadata out to every receiver without ever
// blocking on one (non-blocking sends driven by write readiness, one shared
// copy of each message), and advertises the stream with DNS-SD.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "policy/stream_policy.h"
#include "server/messages.h"

inline constexpr uint16_t kQZFirstPort = 47810;  // first of ten preferred ports

// The monotonic clock the server judges stalls and stays by; empty means
// std::chrono::steady_clock. It is read once a second and when a receiver
// comes or goes, never per frame. Tests hand in a clock they move by hand.
using ServerClock = std::function<std::chrono::steady_clock::time_point()>;

// Ports tried in turn before one that the system chooses; count 0 asks for a
// system-chosen port at once (tests, so that they can run side by side).
struct ServerPorts {
  uint16_t first;
  uint16_t count;
};
inline constexpr ServerPorts kQZPreferredPorts{kQZFirstPort, 10};
inline constexpr ServerPorts kQZSystemPort{0, 0};
inline constexpr char kQZBonjourType[] = "_halvex._tcp";

struct ServerImpl;

class Server {
 public:
  explicit Server(std::function<void()> onConnect, ServerPorts ports = kQZPreferredPorts,
                  ServerClock clock = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listening port, or 0 when listening failed. Called once.
  uint16_t start();
  uint16_t port() const;
  bool hasClients();
  void publish(const std::string& name, int width, int height, double fps,
               const std::string& colorspace);
  // data is read only during the call.
  void sendFrame(const uint8_t* data, size_t size, bool keyframe, uint64_t pts);
  // Returns once every connection already waiting in the listen queue has
  // been accepted (or refused) and its onConnect has run.
  void waitForConnects();

 private:
  std::unique_ptr<ServerImpl> impl;
};
