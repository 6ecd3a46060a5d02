// dns_sd for this platform (the system's on macOS, ours elsewhere) and its
// error codes in words, for the plug-in's log and the receiving tools.
#pragma once

#include <string>

#if defined(__APPLE__)
#include <dns_sd.h>
#else
#include "platform/dnssd/dns_sd.h"
#endif

// What went wrong and what to do, as one sentence ending with the code,
// e.g. "the DNS-SD daemon is not running: start avahi-daemon, or open the
// stream by address HOST:PORT (DNS-SD error -65563)". With a port, PORT is
// that number.
std::string qzDNSServiceErrorText(DNSServiceErrorType err, unsigned port = 0);

// False when the library under dns_sd could not be loaded (Linux without
// libavahi-client); always true where dns_sd is the system's.
bool qzDNSSDLibraryLoaded();
