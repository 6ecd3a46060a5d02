// DNS-SD lookup of "_halvex._tcp" streams for halvex-recv.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

struct FoundStream {
  std::string name;
  std::string domain;
  uint32_t interfaceIndex = 0;
  bool resolved = false;
  std::string host;  // host target as resolved, e.g. "studio.local"
  uint16_t port = 0;
  std::string v, w, h, cs;  // TXT values ("" when absent)
};

// Browses for `timeout` seconds and resolves what it finds (one entry per
// name and domain). With wantName set it returns as soon as a stream of that
// name is resolved. Returns false with err set when DNS-SD cannot be used.
bool qzBrowseStreams(double timeout, const std::string* wantName, std::vector<FoundStream>& out,
                     std::string& err);

// Addresses for a resolved stream's host: getaddrinfo, then an mDNS A/AAAA
// query, then loopback when the host is this machine. Empty when none.
std::vector<std::string> qzStreamAddresses(const FoundStream& s, double timeout, std::string& err);

// A non-blocking TCP connect to one address, given up after `timeout`
// seconds or as soon as cancelFd (when not -1) is readable. The socket is
// close-on-exec and stays non-blocking. Returns it, or -1 with why set.
int qzConnectAddress(const addrinfo* address, double timeout, int cancelFd, std::string& why);
