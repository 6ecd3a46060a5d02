/*
 * Turns a DNS-SD error code into a sentence of advice. The platform branch supplies the daemon's
 * name and start hint as macros, which must stay string literals because the messages join them to
 * neighbouring literals at compile time. The switch then picks the text, and the shared last line
 * adds the numeric code; only the no-error case returns early without it.
 */
#include "platform/dnssd/errors.h"

#if defined(__APPLE__)
#define QZ_DNSSD_DAEMON "mDNSResponder"
#define QZ_DNSSD_START "restart mDNSResponder (sudo killall -HUP mDNSResponder)"
// Constant here because dns_sd belongs to the system, so the libavahi-client advice below can't be
// chosen in Apple builds.
bool qzDNSSDLibraryLoaded() { return true; }
#else
#define QZ_DNSSD_DAEMON "avahi-daemon"
#define QZ_DNSSD_START "start avahi-daemon"
#endif

std::string qzDNSServiceErrorText(DNSServiceErrorType err, unsigned port) {
  // Port 0 means not known and leaves the word PORT in the text, while 7000 gives "HOST:7000". The
  // parentheses matter, since + binds tighter than ?: and would otherwise join the port to the
  // literal first.
  const std::string byAddress =
      "open the stream by address HOST:" + (port ? std::to_string(port) : std::string("PORT"));
  std::string text;
  switch (err) {
    case kDNSServiceErr_NoError:
      return "no error";
    case kDNSServiceErr_ServiceNotRunning:
      text = "the DNS-SD daemon is not running: " QZ_DNSSD_START ", or " + byAddress;
      break;
    case kDNSServiceErr_Unknown:
      // One code covers two situations, so the library check tells them apart. Each arm adds
      // byAddress itself, because + binds before ?:.
      text = qzDNSSDLibraryLoaded()
                 ? "DNS-SD failed for a reason it did not give: check that " QZ_DNSSD_DAEMON
                   " runs, or " + byAddress
                 : "DNS-SD is not available, libavahi-client is not installed: install "
                   "libavahi-client3 and avahi-daemon, or " + byAddress;
      break;
    case kDNSServiceErr_NoSuchName:
    case kDNSServiceErr_NoSuchRecord:
      text = "the name is not on the network (any more): check that the stream still runs";
      break;
    case kDNSServiceErr_Timeout:
      text = "DNS-SD got no answer in time: check that the stream still runs and that the "
             "network passes multicast DNS (UDP port 5353), or " + byAddress;
      break;
    case kDNSServiceErr_NoMemory:
      text = "DNS-SD ran out of memory: close other programs and try again";
      break;
    case kDNSServiceErr_NameConflict:
    case kDNSServiceErr_AlreadyRegistered:
      text = "the name is already taken on the network: choose another stream name";
      break;
    case kDNSServiceErr_BadParam:
    case kDNSServiceErr_Invalid:
      text = "DNS-SD refused a name or value as invalid: choose a shorter or plainer stream name";
      break;
    case kDNSServiceErr_Refused:
      text = "the DNS-SD daemon refused the request: check " QZ_DNSSD_DAEMON
             "'s configuration and permissions, or " + byAddress;
      break;
    case kDNSServiceErr_Unsupported:
      text = "the DNS-SD daemon does not support this request: update " QZ_DNSSD_DAEMON ", or " +
             byAddress;
      break;
    case kDNSServiceErr_BadInterfaceIndex:
      text = "the network interface went away: check the network connection";
      break;
    // Codes without a case of their own still get usable advice, and the number added below tells
    // them apart.
    default:
      text = "DNS-SD failed: restart " QZ_DNSSD_DAEMON ", or " + byAddress;
      break;
  }
  return text + " (DNS-SD error " + std::to_string(int(err)) + ")";
}
