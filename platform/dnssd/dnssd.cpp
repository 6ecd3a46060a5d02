// dns_sd on Linux: a registration, browse or resolve is one AvahiClient of
// libavahi-client on its own threaded poll, opened on first use so that a
// machine without the library still loads us and streams by port. The
// client's and the entry group's states become the reference's callbacks,
// delivered on the queue given to DNSServiceSetDispatchQueue.
#include "platform/dnssd/dns_sd.h"
#include "platform/dnssd/errors.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#ifndef HALVEX_DNSSD_LIBRARY
#define HALVEX_DNSSD_LIBRARY "libavahi-client.so.3"
#endif

namespace {

// What of libdbus (under libavahi-client) the ping below uses; its objects
// stay opaque.
struct Bus {
  void* (*getPrivate)(int type, void* error) = nullptr;
  void (*setExitOnDisconnect)(void* connection, unsigned int exit) = nullptr;
  void* (*newMethodCall)(const char* dest, const char* path, const char* iface,
                         const char* method) = nullptr;
  void* (*sendBlocking)(void* connection, void* message, int timeoutMs, void* error) = nullptr;
  void (*messageUnref)(void* message) = nullptr;
  void (*close)(void* connection) = nullptr;
  void (*connectionUnref)(void* connection) = nullptr;
  void (*errorInit)(void* error) = nullptr;
  void (*errorFree)(void* error) = nullptr;
  bool ok = false;
};

struct Library {
  decltype(&avahi_client_new) clientNew = nullptr;
  decltype(&avahi_client_free) clientFree = nullptr;
  decltype(&avahi_client_get_state) clientState = nullptr;
  decltype(&avahi_client_errno) clientErrno = nullptr;
  decltype(&avahi_entry_group_new) groupNew = nullptr;
  decltype(&avahi_entry_group_free) groupFree = nullptr;
  decltype(&avahi_entry_group_commit) groupCommit = nullptr;
  decltype(&avahi_entry_group_reset) groupReset = nullptr;
  decltype(&avahi_entry_group_is_empty) groupIsEmpty = nullptr;
  decltype(&avahi_entry_group_add_service_strlst) groupAdd = nullptr;
  decltype(&avahi_entry_group_update_service_txt_strlst) groupUpdate = nullptr;
  decltype(&avahi_service_browser_new) browserNew = nullptr;
  decltype(&avahi_service_resolver_new) resolverNew = nullptr;
  decltype(&avahi_host_name_resolver_new) hostResolverNew = nullptr;
  decltype(&avahi_threaded_poll_new) pollNew = nullptr;
  decltype(&avahi_threaded_poll_free) pollFree = nullptr;
  decltype(&avahi_threaded_poll_get) pollGet = nullptr;
  decltype(&avahi_threaded_poll_start) pollStart = nullptr;
  decltype(&avahi_threaded_poll_stop) pollStop = nullptr;
  decltype(&avahi_threaded_poll_lock) pollLock = nullptr;
  decltype(&avahi_threaded_poll_unlock) pollUnlock = nullptr;
  decltype(&avahi_string_list_parse) listParse = nullptr;
  decltype(&avahi_string_list_serialize) listSerialize = nullptr;
  decltype(&avahi_string_list_free) listFree = nullptr;
  Bus bus;
  bool ok = false;
};

enum class Kind { registration, browse, resolve, addrInfo };

// Shared by a reference and the events it has queued: an event whose
// reference was deallocated meanwhile is dropped unseen.
struct Delivery {
  std::atomic<bool> live{true};
};

struct Event {
  std::shared_ptr<Delivery> delivery;
  std::function<void()> fn;
};

// Our TXT record: length-prefixed "key=value".
struct OwnTxt {
  uint8_t* buf;
  uint16_t len;
  uint16_t cap;
  bool owned;
};
static_assert(sizeof(OwnTxt) <= sizeof(TXTRecordRef), "TXT record state must fit the opaque record");

}  // namespace

// Everything but the callbacks' context is touched under the poll's lock
// once the poll thread runs.
struct _DNSServiceRef_t {
  Kind kind;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool polling = false;  // the poll thread runs
  bool failed = false;   // an error was reported; nothing follows it
  bool established = false;  // the group's records are out, past probing
  bool txtPending = false;   // a TXT update waits for the probing to end
  dispatch_queue_t queue = nullptr;
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
  void* context = nullptr;
  DNSServiceRegisterReply registerReply = nullptr;
  DNSServiceBrowseReply browseReply = nullptr;
  DNSServiceResolveReply resolveReply = nullptr;
  DNSServiceGetAddrInfoReply addrReply = nullptr;
  int addrPending = 0;     // host name resolvers yet to answer
  bool addrFound = false;  // one of them gave an address
  // What was asked for.
  AvahiIfIndex iface = AVAHI_IF_UNSPEC;
  std::string name;
  std::string type;
  std::string domain;  // empty: the default domain
  std::string host;    // empty: this machine
  uint16_t port = 0;   // host byte order
  AvahiStringList* txt = nullptr;
};

template <typename F>
static void bind(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
}

static Library loadLibrary() {
  Library lib;
  void* handle = dlopen(HALVEX_DNSSD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return lib;
  bind(handle, "avahi_client_new", lib.clientNew);
  bind(handle, "avahi_client_free", lib.clientFree);
  bind(handle, "avahi_client_get_state", lib.clientState);
  bind(handle, "avahi_client_errno", lib.clientErrno);
  bind(handle, "avahi_entry_group_new", lib.groupNew);
  bind(handle, "avahi_entry_group_free", lib.groupFree);
  bind(handle, "avahi_entry_group_commit", lib.groupCommit);
  bind(handle, "avahi_entry_group_reset", lib.groupReset);
  bind(handle, "avahi_entry_group_is_empty", lib.groupIsEmpty);
  bind(handle, "avahi_entry_group_add_service_strlst", lib.groupAdd);
  bind(handle, "avahi_entry_group_update_service_txt_strlst", lib.groupUpdate);
  bind(handle, "avahi_service_browser_new", lib.browserNew);
  bind(handle, "avahi_service_resolver_new", lib.resolverNew);
  bind(handle, "avahi_host_name_resolver_new", lib.hostResolverNew);
  // libavahi-common comes with the client library.
  bind(handle, "avahi_threaded_poll_new", lib.pollNew);
  bind(handle, "avahi_threaded_poll_free", lib.pollFree);
  bind(handle, "avahi_threaded_poll_get", lib.pollGet);
  bind(handle, "avahi_threaded_poll_start", lib.pollStart);
  bind(handle, "avahi_threaded_poll_stop", lib.pollStop);
  bind(handle, "avahi_threaded_poll_lock", lib.pollLock);
  bind(handle, "avahi_threaded_poll_unlock", lib.pollUnlock);
  bind(handle, "avahi_string_list_parse", lib.listParse);
  bind(handle, "avahi_string_list_serialize", lib.listSerialize);
  bind(handle, "avahi_string_list_free", lib.listFree);
  if (void* dbus = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    Bus& b = lib.bus;
    bind(dbus, "dbus_bus_get_private", b.getPrivate);
    bind(dbus, "dbus_connection_set_exit_on_disconnect", b.setExitOnDisconnect);
    bind(dbus, "dbus_message_new_method_call", b.newMethodCall);
    bind(dbus, "dbus_connection_send_with_reply_and_block", b.sendBlocking);
    bind(dbus, "dbus_message_unref", b.messageUnref);
    bind(dbus, "dbus_connection_close", b.close);
    bind(dbus, "dbus_connection_unref", b.connectionUnref);
    bind(dbus, "dbus_error_init", b.errorInit);
    bind(dbus, "dbus_error_free", b.errorFree);
    // libdbus makes its global locks on first use, from whichever thread
    // comes first; made here, once, they are published with the library.
    unsigned int (*threadsInit)() = nullptr;
    bind(dbus, "dbus_threads_init_default", threadsInit);
    if (threadsInit) threadsInit();
    b.ok = b.getPrivate && b.setExitOnDisconnect && b.newMethodCall && b.sendBlocking &&
           b.messageUnref && b.close && b.connectionUnref && b.errorInit && b.errorFree;
  }
  lib.ok = lib.clientNew && lib.clientFree && lib.clientState && lib.clientErrno && lib.groupNew &&
           lib.groupFree && lib.groupCommit && lib.groupReset && lib.groupIsEmpty && lib.groupAdd &&
           lib.groupUpdate && lib.browserNew && lib.resolverNew && lib.hostResolverNew && lib.pollNew && lib.pollFree &&
           lib.pollGet && lib.pollStart && lib.pollStop && lib.pollLock && lib.pollUnlock &&
           lib.listParse && lib.listSerialize && lib.listFree;
  return lib;
}

static const Library& library() {
  static const Library lib = loadLibrary();
  return lib;
}

// libavahi-client waits 25 s for each answer of a daemon that hangs
// (stopped, deadlocked), and our callers' teardown waits behind it: ask
// first, briefly. A daemon that is gone answers at once.
static constexpr int kQZDaemonPingMs = 2000;

static bool daemonAnswers() {
  const Bus& b = library().bus;
  if (!b.ok) return true;  // no way to ask: leave it to the library
  alignas(void*) unsigned char error[64];  // a DBusError, whatever its layout
  b.errorInit(error);
  void* connection = b.getPrivate(1 /* DBUS_BUS_SYSTEM */, error);
  b.errorFree(error);
  if (!connection) return false;
  // libdbus would end the process when the bus goes.
  b.setExitOnDisconnect(connection, 0);
  bool answered = false;
  if (void* ping = b.newMethodCall("org.freedesktop.Avahi", "/", "org.freedesktop.DBus.Peer",
                                   "Ping")) {
    b.errorInit(error);
    void* reply = b.sendBlocking(connection, ping, kQZDaemonPingMs, error);
    b.errorFree(error);
    if (reply) {
      answered = true;
      b.messageUnref(reply);
    }
    b.messageUnref(ping);
  }
  b.close(connection);
  b.connectionUnref(connection);
  return answered;
}

// --- Own TXT record -------------------------------------------------------

static OwnTxt ownGet(const TXTRecordRef* r) {
  OwnTxt t;
  memcpy(&t, r->PrivateData, sizeof t);
  return t;
}

static void ownPut(TXTRecordRef* r, const OwnTxt& t) { memcpy(r->PrivateData, &t, sizeof t); }

static bool ownKeyMatches(const uint8_t* item, size_t itemLen, const char* key, size_t keyLen,
                          const uint8_t** value, size_t* valueLen) {
  size_t k = 0;
  while (k < itemLen && item[k] != '=') ++k;
  if (k != keyLen || strncasecmp(reinterpret_cast<const char*>(item), key, keyLen) != 0)
    return false;
  *value = k < itemLen ? item + k + 1 : nullptr;
  *valueLen = k < itemLen ? itemLen - k - 1 : 0;
  return true;
}

// Offset of the item holding key, or -1.
static long ownFind(const uint8_t* buf, size_t len, const char* key, const uint8_t** value,
                    size_t* valueLen) {
  const size_t keyLen = strlen(key);
  size_t i = 0;
  while (i < len) {
    const size_t itemLen = buf[i];
    if (i + 1 + itemLen > len) break;
    if (ownKeyMatches(buf + i + 1, itemLen, key, keyLen, value, valueLen)) return long(i);
    i += 1 + itemLen;
  }
  return -1;
}

static void ownCreate(TXTRecordRef* r, uint16_t bufferLen, void* buffer) {
  OwnTxt t{static_cast<uint8_t*>(buffer), 0, buffer ? bufferLen : uint16_t(0), false};
  ownPut(r, t);
}

static void ownDeallocate(TXTRecordRef* r) {
  OwnTxt t = ownGet(r);
  if (t.owned) free(t.buf);
  ownPut(r, OwnTxt{nullptr, 0, 0, false});
}

static DNSServiceErrorType ownSetValue(TXTRecordRef* r, const char* key, uint8_t valueSize,
                                       const void* value) {
  if (!key || !*key) return kDNSServiceErr_Invalid;
  for (const char* k = key; *k; ++k)
    if (*k < 0x20 || *k > 0x7E || *k == '=') return kDNSServiceErr_Invalid;
  const size_t keyLen = strlen(key);
  const size_t itemLen = keyLen + (value ? 1 + size_t(valueSize) : 0);
  if (itemLen > 255) return kDNSServiceErr_Invalid;

  OwnTxt t = ownGet(r);
  const uint8_t* oldValue;
  size_t oldValueLen;
  const long at = t.buf ? ownFind(t.buf, t.len, key, &oldValue, &oldValueLen) : -1;
  if (at >= 0) {
    const size_t gone = 1 + size_t(t.buf[at]);
    memmove(t.buf + at, t.buf + at + gone, t.len - at - gone);
    t.len = uint16_t(t.len - gone);
  }
  const size_t need = size_t(t.len) + 1 + itemLen;
  if (need > 0xFFFF) {
    ownPut(r, t);
    return kDNSServiceErr_NoMemory;
  }
  if (need > t.cap) {
    uint8_t* grown = static_cast<uint8_t*>(malloc(need));
    if (!grown) {
      ownPut(r, t);
      return kDNSServiceErr_NoMemory;
    }
    if (t.len) memcpy(grown, t.buf, t.len);
    if (t.owned) free(t.buf);
    t.buf = grown;
    t.cap = uint16_t(need);
    t.owned = true;
  }
  uint8_t* p = t.buf + t.len;
  *p++ = uint8_t(itemLen);
  memcpy(p, key, keyLen);
  p += keyLen;
  if (value) {
    *p++ = '=';
    if (valueSize) memcpy(p, value, valueSize);
  }
  t.len = uint16_t(need);
  ownPut(r, t);
  return kDNSServiceErr_NoError;
}

// --- TXT record -------------------------------------------------------------

extern "C" {

void DNSSD_API TXTRecordCreate(TXTRecordRef* txtRecord, uint16_t bufferLen, void* buffer) {
  ownCreate(txtRecord, bufferLen, buffer);
}

void DNSSD_API TXTRecordDeallocate(TXTRecordRef* txtRecord) {
  ownDeallocate(txtRecord);
}

DNSServiceErrorType DNSSD_API TXTRecordSetValue(TXTRecordRef* txtRecord, const char* key,
                                                uint8_t valueSize, const void* value) {
  return ownSetValue(txtRecord, key, valueSize, value);
}

uint16_t DNSSD_API TXTRecordGetLength(const TXTRecordRef* txtRecord) {
  return ownGet(txtRecord).len;
}

const void* DNSSD_API TXTRecordGetBytesPtr(const TXTRecordRef* txtRecord) {
  return ownGet(txtRecord).buf;
}

const void* DNSSD_API TXTRecordGetValuePtr(uint16_t txtLen, const void* txtRecord,
                                           const char* key, uint8_t* valueLen) {
  if (!txtRecord || !key) return nullptr;
  const uint8_t* value;
  size_t len;
  if (ownFind(static_cast<const uint8_t*>(txtRecord), txtLen, key, &value, &len) < 0 || !value)
    return nullptr;
  if (valueLen) *valueLen = uint8_t(len);
  return value;
}

}  // extern "C"

// --- Services ---------------------------------------------------------------

static DNSServiceErrorType mapError(int avahiError) {
  switch (avahiError) {
    case AVAHI_OK:
      return kDNSServiceErr_NoError;
    case AVAHI_ERR_NO_MEMORY:
      return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_COLLISION:
      return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_NOT_FOUND:
      return kDNSServiceErr_NoSuchName;
    case AVAHI_ERR_NOT_SUPPORTED:
      return kDNSServiceErr_Unsupported;
    case AVAHI_ERR_BAD_STATE:
      return kDNSServiceErr_BadState;
    case AVAHI_ERR_INVALID_FLAGS:
      return kDNSServiceErr_BadFlags;
    case AVAHI_ERR_INVALID_INTERFACE:
      return kDNSServiceErr_BadInterfaceIndex;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
      return kDNSServiceErr_Refused;
    case AVAHI_ERR_TIMEOUT:
      return kDNSServiceErr_Timeout;
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DBUS_ERROR:
      return kDNSServiceErr_ServiceNotRunning;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_ADDRESS:
      return kDNSServiceErr_BadParam;
    default:
      return kDNSServiceErr_Unknown;
  }
}

// An object that failed without a usable reason lost its daemon.
static DNSServiceErrorType failure(int avahiError) {
  const DNSServiceErrorType err = mapError(avahiError);
  return err == kDNSServiceErr_NoError ? kDNSServiceErr_ServiceNotRunning : err;
}

static void runEvent(void* context) {
  std::unique_ptr<Event> e(static_cast<Event*>(context));
  if (e->delivery->live.load()) e->fn();
}

// From the poll thread, under its lock: fn runs on the reference's queue
// unless the reference is deallocated first.
static void post(DNSServiceRef r, std::function<void()> fn) {
  dispatch_async_f(r->queue, new Event{r->delivery, std::move(fn)}, runEvent);
}

static const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

static void reportRegistration(DNSServiceRef r, DNSServiceErrorType err) {
  if (r->failed || !r->registerReply) return;
  r->failed = err != kDNSServiceErr_NoError;
  DNSServiceRegisterReply reply = r->registerReply;
  void* context = r->context;
  std::string name = r->name;
  std::string type = r->type;
  post(r, [r, reply, context, err, name, type] {
    reply(r, err == kDNSServiceErr_NoError ? DNSServiceFlags(kDNSServiceFlagsAdd) : 0, err,
          name.c_str(), type.c_str(), "local.", context);
  });
}

static void groupEvent(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  DNSServiceRef r = static_cast<DNSServiceRef>(userdata);
  // Called once from within avahi_entry_group_new, before any thread runs.
  if (!r->polling) return;
  const Library& lib = library();
  r->established = state == AVAHI_ENTRY_GROUP_ESTABLISHED;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      if (r->txtPending) {
        r->txtPending = false;
        lib.groupUpdate(r->group, r->iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), r->name.c_str(),
                        r->type.c_str(), orNull(r->domain), r->txt);
      }
      reportRegistration(r, kDNSServiceErr_NoError);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      reportRegistration(r, kDNSServiceErr_NameConflict);
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      reportRegistration(r, failure(lib.clientErrno(r->client)));
      break;
    default:
      break;
  }
}

// Adds and commits the service unless the group holds it already.
static int addService(DNSServiceRef r, AvahiClient* c) {
  const Library& lib = library();
  if (!r->group) r->group = lib.groupNew(c, groupEvent, r);
  if (!r->group) return lib.clientErrno(c);
  if (!lib.groupIsEmpty(r->group)) return AVAHI_OK;
  // Probing again, with the newest record.
  r->established = false;
  r->txtPending = false;
  int err = lib.groupAdd(r->group, r->iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                         r->name.c_str(), r->type.c_str(), orNull(r->domain), orNull(r->host),
                         r->port, r->txt);
  if (err == AVAHI_OK) err = lib.groupCommit(r->group);
  if (err != AVAHI_OK) lib.groupReset(r->group);
  return err;
}

static void failAll(DNSServiceRef r, DNSServiceErrorType err);

static void clientEvent(AvahiClient* c, AvahiClientState state, void* userdata) {
  DNSServiceRef r = static_cast<DNSServiceRef>(userdata);
  if (!r->client) r->client = c;
  if (!r->polling) return;  // the creating call handles the first state itself
  const Library& lib = library();
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      if (r->kind == Kind::registration && !r->failed) {
        const int err = addService(r, c);
        if (err != AVAHI_OK) reportRegistration(r, mapError(err));
      }
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The daemon renames its host: the service is announced again once
      // it runs.
      if (r->group) lib.groupReset(r->group);
      break;
    case AVAHI_CLIENT_FAILURE:
      failAll(r, failure(lib.clientErrno(c)));
      break;
    default:
      break;
  }
}

static void browseEvent(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* userdata) {
  DNSServiceRef r = static_cast<DNSServiceRef>(userdata);
  if (r->failed) return;
  const Library& lib = library();
  DNSServiceBrowseReply reply = r->browseReply;
  void* context = r->context;
  if (event == AVAHI_BROWSER_FAILURE) {
    failAll(r, failure(lib.clientErrno(r->client)));
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  const DNSServiceFlags flags = event == AVAHI_BROWSER_NEW ? kDNSServiceFlagsAdd : 0;
  post(r, [r, reply, context, flags, iface, n = std::string(name), t = std::string(type),
           d = std::string(domain)] {
    reply(r, flags, uint32_t(iface), kDNSServiceErr_NoError, n.c_str(), t.c_str(), d.c_str(),
          context);
  });
}

static void resolveEvent(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char* type,
                         const char* domain, const char* hostName, const AvahiAddress*,
                         uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* userdata) {
  DNSServiceRef r = static_cast<DNSServiceRef>(userdata);
  if (r->failed) return;
  const Library& lib = library();
  if (event != AVAHI_RESOLVER_FOUND) {
    failAll(r, failure(lib.clientErrno(r->client)));
    return;
  }
  std::string bytes(lib.listSerialize(txt, nullptr, 0), '\0');
  bytes.resize(lib.listSerialize(txt, bytes.data(), bytes.size()));
  const std::string fullName = std::string(name) + "." + type + "." + domain + ".";
  DNSServiceResolveReply reply = r->resolveReply;
  void* context = r->context;
  post(r, [r, reply, context, iface, port, fullName, bytes, h = std::string(hostName)] {
    reply(r, 0, uint32_t(iface), kDNSServiceErr_NoError, fullName.c_str(), h.c_str(), htons(port),
          uint16_t(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), context);
  });
}

static void hostEvent(AvahiHostNameResolver*, AvahiIfIndex iface, AvahiProtocol,
                      AvahiResolverEvent event, const char* name, const AvahiAddress* a,
                      AvahiLookupResultFlags, void* userdata) {
  DNSServiceRef r = static_cast<DNSServiceRef>(userdata);
  if (r->failed) return;
  const Library& lib = library();
  --r->addrPending;
  sockaddr_storage address{};
  bool have = false;
  if (event == AVAHI_RESOLVER_FOUND && a && a->proto == AVAHI_PROTO_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = a->data.ipv4.address;
    have = true;
  } else if (event == AVAHI_RESOLVER_FOUND && a && a->proto == AVAHI_PROTO_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_addr, a->data.ipv6.address, 16);
    // A link-local address is only reachable through the interface it came on.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) in6->sin6_scope_id = uint32_t(iface);
    have = true;
  }
  if (have) {
    r->addrFound = true;
    DNSServiceGetAddrInfoReply reply = r->addrReply;
    void* context = r->context;
    post(r, [r, reply, context, iface, address, h = std::string(name ? name : "")] {
      reply(r, kDNSServiceFlagsAdd, uint32_t(iface), kDNSServiceErr_NoError, h.c_str(),
            reinterpret_cast<const sockaddr*>(&address), 0, context);
    });
    return;
  }
  // The other family may still answer.
  if (r->addrPending == 0 && !r->addrFound) failAll(r, failure(lib.clientErrno(r->client)));
}

// The one error after which the reference is done.
static void failAll(DNSServiceRef r, DNSServiceErrorType err) {
  if (r->failed) return;
  if (r->kind == Kind::registration) {
    reportRegistration(r, err);
    return;
  }
  r->failed = true;
  void* context = r->context;
  if (r->kind == Kind::browse) {
    DNSServiceBrowseReply reply = r->browseReply;
    post(r, [r, reply, context, err] { reply(r, 0, 0, err, "", "", "", context); });
  } else if (r->kind == Kind::resolve) {
    DNSServiceResolveReply reply = r->resolveReply;
    post(r, [r, reply, context, err] { reply(r, 0, 0, err, "", "", 0, 0, nullptr, context); });
  } else {
    DNSServiceGetAddrInfoReply reply = r->addrReply;
    post(r, [r, reply, context, err] { reply(r, 0, 0, err, "", nullptr, 0, context); });
  }
}

static void freeRef(DNSServiceRef r) {
  const Library& lib = library();
  // Stopping joins the poll thread: no avahi callback runs from here on.
  if (r->polling) lib.pollStop(r->poll);
  // Frees the entry group, browser and resolver with it; with the daemon
  // gone their D-Bus calls fail at once.
  if (r->client) lib.clientFree(r->client);
  if (r->poll) lib.pollFree(r->poll);
  if (r->txt) lib.listFree(r->txt);
  if (r->queue) dispatch_release(r->queue);
  delete r;
}

// Descriptor -> what it refers to ("pipe:[123]"): a number closed and
// reused by another thread meanwhile shows as another target.
static std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    // Not the listing's own descriptor, which the pipe may reuse.
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
      char target[64] = {0};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0) fds[atoi(e->d_name)] = target;
    }
    closedir(d);
  }
  return fds;
}

// Avahi's poll makes its wake-up pipe without close-on-exec, where the
// host's children would inherit it. Its two ends are the pipe that appeared
// with the poll; a pipe of another thread made at the same moment would
// not have both ends among them unless it is as new, so only whole pairs
// are taken.
static void closeOnExecNewPipes(const std::map<int, std::string>& before) {
  std::map<std::string, std::vector<int>> pipes;
  for (const auto& [fd, target] : openDescriptors()) {
    const auto was = before.find(fd);
    if (was != before.end() && was->second == target) continue;
    if (target.compare(0, 5, "pipe:") == 0) pipes[target].push_back(fd);
  }
  for (const auto& [name, fds] : pipes) {
    if (fds.size() != 2) continue;
    for (const int fd : fds) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

// A reference with its own client on its own poll; null with *err set when
// the daemon cannot be reached.
static DNSServiceRef newRef(Kind kind, DNSServiceErrorType* err) {
  const Library& lib = library();
  DNSServiceRef r = new _DNSServiceRef_t;
  r->kind = kind;
  if (!daemonAnswers()) {
    *err = kDNSServiceErr_ServiceNotRunning;
    freeRef(r);
    return nullptr;
  }
  const std::map<int, std::string> before = openDescriptors();
  r->poll = lib.pollNew();
  closeOnExecNewPipes(before);
  if (!r->poll) {
    *err = kDNSServiceErr_NoMemory;
    freeRef(r);
    return nullptr;
  }
  int error = AVAHI_OK;
  r->client = lib.clientNew(lib.pollGet(r->poll), AvahiClientFlags(0), clientEvent, r, &error);
  if (!r->client) {
    *err = mapError(error) == kDNSServiceErr_NoMemory ? kDNSServiceErr_NoMemory
                                                      : kDNSServiceErr_ServiceNotRunning;
    freeRef(r);
    return nullptr;
  }
  *err = kDNSServiceErr_NoError;
  return r;
}

static AvahiIfIndex avahiInterface(uint32_t interfaceIndex) {
  return interfaceIndex == kDNSServiceInterfaceIndexAny ? AVAHI_IF_UNSPEC
                                                        : AvahiIfIndex(interfaceIndex);
}

extern "C" {

DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags,
                                                 uint32_t interfaceIndex, const char* name,
                                                 const char* regtype, const char* domain,
                                                 const char* host, uint16_t port,
                                                 uint16_t txtLen, const void* txtRecord,
                                                 DNSServiceRegisterReply callBack, void* context) {
  if (sdRef) *sdRef = nullptr;
  const Library& lib = library();
  if (!lib.ok) return kDNSServiceErr_Unknown;
  if (!sdRef || !name || !*name || !regtype) return kDNSServiceErr_BadParam;
  AvahiStringList* txt = nullptr;
  if (txtLen && lib.listParse(txtRecord, txtLen, &txt) < 0) return kDNSServiceErr_BadParam;
  DNSServiceErrorType err;
  DNSServiceRef r = newRef(Kind::registration, &err);
  if (!r) {
    if (txt) lib.listFree(txt);
    return err;
  }
  r->txt = txt;
  r->registerReply = callBack;
  r->context = context;
  r->iface = avahiInterface(interfaceIndex);
  r->name = name;
  r->type = regtype;
  r->domain = domain ? domain : "";
  r->host = host ? host : "";
  r->port = ntohs(port);
  // Still registering its host name: the service follows once it runs.
  if (lib.clientState(r->client) == AVAHI_CLIENT_S_RUNNING) {
    const int error = addService(r, r->client);
    if (error != AVAHI_OK) {
      freeRef(r);
      return mapError(error);
    }
  }
  *sdRef = r;
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                                     DNSServiceFlags, uint16_t rdlen,
                                                     const void* rdata, uint32_t) {
  const Library& lib = library();
  if (!lib.ok) return kDNSServiceErr_Unknown;
  if (!sdRef || sdRef->kind != Kind::registration) return kDNSServiceErr_BadReference;
  if (recordRef) return kDNSServiceErr_Unsupported;
  AvahiStringList* txt = nullptr;
  if (rdlen && lib.listParse(rdata, rdlen, &txt) < 0) return kDNSServiceErr_BadParam;
  const bool answers = daemonAnswers();
  lib.pollLock(sdRef->poll);
  // Taken for lost, like a daemon gone: the owner registers again.
  if (!answers && sdRef->polling) failAll(sdRef, kDNSServiceErr_ServiceNotRunning);
  if (sdRef->txt) lib.listFree(sdRef->txt);
  sdRef->txt = txt;
  int err = AVAHI_OK;
  // A group not yet filled takes the new record when the service is added.
  // One still probing takes it once established: the echo of our own probe,
  // with the old record, would look like another host's, and Avahi would
  // withdraw the service for a conflict with itself.
  if (answers && sdRef->group && !lib.groupIsEmpty(sdRef->group)) {
    if (sdRef->established)
      err = lib.groupUpdate(sdRef->group, sdRef->iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                            sdRef->name.c_str(), sdRef->type.c_str(), orNull(sdRef->domain),
                            sdRef->txt);
    else
      sdRef->txtPending = true;
  }
  lib.pollUnlock(sdRef->poll);
  return answers ? mapError(err) : kDNSServiceErr_ServiceNotRunning;
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags,
                                               uint32_t interfaceIndex, const char* regtype,
                                               const char* domain, DNSServiceBrowseReply callBack,
                                               void* context) {
  if (sdRef) *sdRef = nullptr;
  const Library& lib = library();
  if (!lib.ok) return kDNSServiceErr_Unknown;
  if (!sdRef || !regtype || !callBack) return kDNSServiceErr_BadParam;
  DNSServiceErrorType err;
  DNSServiceRef r = newRef(Kind::browse, &err);
  if (!r) return err;
  r->browseReply = callBack;
  r->context = context;
  if (!lib.browserNew(r->client, avahiInterface(interfaceIndex), AVAHI_PROTO_UNSPEC, regtype,
                      domain && *domain ? domain : nullptr, AvahiLookupFlags(0), browseEvent, r)) {
    err = mapError(lib.clientErrno(r->client));
    freeRef(r);
    return err;
  }
  *sdRef = r;
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags,
                                                uint32_t interfaceIndex, const char* name,
                                                const char* regtype, const char* domain,
                                                DNSServiceResolveReply callBack, void* context) {
  if (sdRef) *sdRef = nullptr;
  const Library& lib = library();
  if (!lib.ok) return kDNSServiceErr_Unknown;
  if (!sdRef || !name || !regtype || !callBack) return kDNSServiceErr_BadParam;
  DNSServiceErrorType err;
  DNSServiceRef r = newRef(Kind::resolve, &err);
  if (!r) return err;
  r->resolveReply = callBack;
  r->context = context;
  if (!lib.resolverNew(r->client, avahiInterface(interfaceIndex), AVAHI_PROTO_UNSPEC, name,
                       regtype, domain && *domain ? domain : nullptr, AVAHI_PROTO_UNSPEC,
                       AvahiLookupFlags(0), resolveEvent, r)) {
    err = mapError(lib.clientErrno(r->client));
    freeRef(r);
    return err;
  }
  *sdRef = r;
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags,
                                                    uint32_t interfaceIndex,
                                                    DNSServiceProtocol protocol,
                                                    const char* hostname,
                                                    DNSServiceGetAddrInfoReply callBack,
                                                    void* context) {
  if (sdRef) *sdRef = nullptr;
  const Library& lib = library();
  if (!lib.ok) return kDNSServiceErr_Unknown;
  if (!sdRef || !hostname || !*hostname || !callBack) return kDNSServiceErr_BadParam;
  if (protocol & ~uint32_t(kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6))
    return kDNSServiceErr_BadParam;
  if (protocol == 0) protocol = kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6;
  DNSServiceErrorType err;
  DNSServiceRef r = newRef(Kind::addrInfo, &err);
  if (!r) return err;
  r->addrReply = callBack;
  r->context = context;
  // One resolver per family: Avahi's answers with the first address it has.
  for (const auto& [bit, family] : {std::pair{uint32_t(kDNSServiceProtocol_IPv4), AVAHI_PROTO_INET},
                                    std::pair{uint32_t(kDNSServiceProtocol_IPv6), AVAHI_PROTO_INET6}}) {
    if (!(protocol & bit)) continue;
    if (!lib.hostResolverNew(r->client, avahiInterface(interfaceIndex), AVAHI_PROTO_UNSPEC,
                             hostname, family, AvahiLookupFlags(0), hostEvent, r)) {
      err = mapError(lib.clientErrno(r->client));
      freeRef(r);
      return err;
    }
    ++r->addrPending;
  }
  *sdRef = r;
  return kDNSServiceErr_NoError;
}

// Events come through DNSServiceSetDispatchQueue only; there is no socket
// to hand out.
dnssd_sock_t DNSSD_API DNSServiceRefSockFD(DNSServiceRef) { return -1; }

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef) {
  const Library& lib = library();
  if (!lib.ok) return kDNSServiceErr_Unknown;
  if (!sdRef) return kDNSServiceErr_BadReference;
  return kDNSServiceErr_Unsupported;
}

DNSServiceErrorType DNSSD_API DNSServiceSetDispatchQueue(DNSServiceRef service,
                                                         dispatch_queue_t queue) {
  const Library& lib = library();
  if (!lib.ok) return kDNSServiceErr_Unknown;
  if (!service || !queue) return kDNSServiceErr_BadParam;
  if (service->queue) return kDNSServiceErr_BadParam;
  dispatch_retain(queue);
  service->queue = queue;
  // Set before the thread starts, read by it only.
  service->polling = true;
  if (lib.pollStart(service->poll) < 0) {
    service->polling = false;
    return kDNSServiceErr_Unknown;
  }
  return kDNSServiceErr_NoError;
}

// Called on the reference's queue (or before it has one), so no event of
// it runs at the same time; events it queued earlier are dropped.
void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (!sdRef) return;
  sdRef->delivery->live.store(false);
  freeRef(sdRef);
}

}  // extern "C"

bool qzDNSSDLibraryLoaded() { return library().ok; }
