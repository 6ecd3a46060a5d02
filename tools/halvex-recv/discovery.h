// DNS-SD lookup of "_halvex._tcp" streams for halvex-recv and halvex-view,
// through the platform's dns_sd (platform/dnssd on Linux, the system's on
// macOS).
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
  std::string host;  // host target without the root's dot, e.g. "studio.local"
  uint16_t port = 0;
  std::string v, w, h, cs;  // TXT values ("" when absent)
};

// Browses for `timeout` seconds and resolves what it finds (one entry per
// name and domain; a stream withdrawn meanwhile is left out). With wantName
// set, only the streams of that name (matched as DNS-SD does, ignoring ASCII
// case) are resolved, the others come back unresolved so a miss can name
// them, and it returns as soon as one of that name is resolved. Returns false
// with err set, in words, when DNS-SD cannot be used.
bool qzBrowseStreams(double timeout, const std::string* wantName, std::vector<FoundStream>& out,
                     std::string& err);

// DNS-SD names compare ignoring ASCII case.
bool qzSameStreamName(const std::string& a, const std::string& b);

// Empty when a stream found by DNS-SD as `advertised` names itself alike in
// its hello; otherwise a sentence saying it does not (names made safe).
std::string qzNameMismatch(const std::string& advertised, const std::string& hello);

// Addresses for a resolved stream's host: DNS-SD's address lookup and
// getaddrinfo (DNS-SD first for .local hosts), then loopback when the host is
// this machine. Empty, with err set, when none.
std::vector<std::string> qzStreamAddresses(const FoundStream& s, double timeout, std::string& err);

// A non-blocking TCP connect to one address, given up after `timeout`
// seconds or as soon as cancelFd (when not -1) is readable. The socket is
// close-on-exec and stays non-blocking. Returns it, or -1 with why set.
int qzConnectAddress(const addrinfo* address, double timeout, int cancelFd, std::string& why);
