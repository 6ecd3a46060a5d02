// The stream server: a TCP listener that greets each receiver with the
// latest hello, fans frames and metadata out through one serial send queue
// per client, and advertises the stream with DNS-SD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/colorspace.h"
#include "server/messages.h"

inline constexpr uint16_t kQZFirstPort = 47810;  // first of ten preferred ports
inline constexpr uint64_t kQZMaxQueuedBytes = 67108864;
inline constexpr char kQZBonjourType[] = "_halvex._tcp";

struct ServerImpl;

class Server {
 public:
  explicit Server(std::function<void()> onConnect);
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

 private:
  std::unique_ptr<ServerImpl> impl;
};
