// The stream's DNS-SD advertisement: one registration kept alive on its own
// serial queue, across name conflicts and daemon restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct AdvertiserImpl;

class Advertiser {
 public:
  Advertiser();
  // Withdraws if withdraw has not run.
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Queues the TXT update or the (re-)registration; returns at once.
  void advertise(const std::string& name, int width, int height, const std::string& colorspace,
                 uint16_t port);
  // Synchronous and complete: after every queued advertisement, and no
  // retry or registration callback runs once it has returned.
  void withdraw();

 private:
  std::unique_ptr<AdvertiserImpl> impl;
};
