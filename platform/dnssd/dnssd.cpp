// dns_sd on Linux: forwards to Avahi's compatibility library, opened on first
// use so that a machine without it still loads us and streams by port.
#include "platform/dnssd/dns_sd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#ifndef HALVEX_DNSSD_LIBRARY
#define HALVEX_DNSSD_LIBRARY "libdns_sd.so.1"
#endif

namespace {

struct Library {
  decltype(&DNSServiceRegister) registerService = nullptr;
  decltype(&DNSServiceUpdateRecord) updateRecord = nullptr;
  decltype(&DNSServiceBrowse) browse = nullptr;
  decltype(&DNSServiceResolve) resolve = nullptr;
  decltype(&DNSServiceRefSockFD) sockFD = nullptr;
  decltype(&DNSServiceProcessResult) processResult = nullptr;
  decltype(&DNSServiceRefDeallocate) deallocate = nullptr;
  decltype(&TXTRecordCreate) txtCreate = nullptr;
  decltype(&TXTRecordDeallocate) txtDeallocate = nullptr;
  decltype(&TXTRecordSetValue) txtSetValue = nullptr;
  decltype(&TXTRecordGetLength) txtGetLength = nullptr;
  decltype(&TXTRecordGetBytesPtr) txtGetBytesPtr = nullptr;
  decltype(&TXTRecordGetValuePtr) txtGetValuePtr = nullptr;
  bool txt = false;  // all TXT functions present; else our own are used
};

// A registration or browse delivered on a dispatch queue: a read source on
// a duplicate of the reference's socket, so the library may close its own
// descriptor at deallocation while the source is still winding down.
struct Watch {
  DNSServiceRef ref;
  int fd;
  dispatch_source_t source;
  std::atomic<bool> live{true};
};

// Our TXT record when the library lacks one: length-prefixed "key=value".
struct OwnTxt {
  uint8_t* buf;
  uint16_t len;
  uint16_t cap;
  bool owned;
};
static_assert(sizeof(OwnTxt) <= sizeof(TXTRecordRef), "TXT record state must fit the opaque record");

}  // namespace

static std::mutex gWatchMutex;
static std::unordered_map<DNSServiceRef, Watch*> gWatches;

template <typename F>
static void bind(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
}

static Library loadLibrary() {
  Library lib;
  // The library prints a warning about the compatibility layer unless told
  // not to; a value the user set stays.
  setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  void* handle = dlopen(HALVEX_DNSSD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return lib;
  bind(handle, "DNSServiceRegister", lib.registerService);
  bind(handle, "DNSServiceUpdateRecord", lib.updateRecord);
  bind(handle, "DNSServiceBrowse", lib.browse);
  bind(handle, "DNSServiceResolve", lib.resolve);
  bind(handle, "DNSServiceRefSockFD", lib.sockFD);
  bind(handle, "DNSServiceProcessResult", lib.processResult);
  bind(handle, "DNSServiceRefDeallocate", lib.deallocate);
  bind(handle, "TXTRecordCreate", lib.txtCreate);
  bind(handle, "TXTRecordDeallocate", lib.txtDeallocate);
  bind(handle, "TXTRecordSetValue", lib.txtSetValue);
  bind(handle, "TXTRecordGetLength", lib.txtGetLength);
  bind(handle, "TXTRecordGetBytesPtr", lib.txtGetBytesPtr);
  bind(handle, "TXTRecordGetValuePtr", lib.txtGetValuePtr);
  lib.txt = lib.txtCreate && lib.txtDeallocate && lib.txtSetValue && lib.txtGetLength &&
            lib.txtGetBytesPtr && lib.txtGetValuePtr;
  // Without these no reference could ever be released or serviced.
  if (!lib.sockFD || !lib.processResult || !lib.deallocate) {
    lib.registerService = nullptr;
    lib.browse = nullptr;
    lib.resolve = nullptr;
  }
  return lib;
}

static const Library& library() {
  static const Library lib = loadLibrary();
  return lib;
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
  const Library& lib = library();
  if (lib.txt)
    lib.txtCreate(txtRecord, bufferLen, buffer);
  else
    ownCreate(txtRecord, bufferLen, buffer);
}

void DNSSD_API TXTRecordDeallocate(TXTRecordRef* txtRecord) {
  const Library& lib = library();
  if (lib.txt)
    lib.txtDeallocate(txtRecord);
  else
    ownDeallocate(txtRecord);
}

DNSServiceErrorType DNSSD_API TXTRecordSetValue(TXTRecordRef* txtRecord, const char* key,
                                                uint8_t valueSize, const void* value) {
  const Library& lib = library();
  if (lib.txt) return lib.txtSetValue(txtRecord, key, valueSize, value);
  return ownSetValue(txtRecord, key, valueSize, value);
}

uint16_t DNSSD_API TXTRecordGetLength(const TXTRecordRef* txtRecord) {
  const Library& lib = library();
  if (lib.txt) return lib.txtGetLength(txtRecord);
  return ownGet(txtRecord).len;
}

const void* DNSSD_API TXTRecordGetBytesPtr(const TXTRecordRef* txtRecord) {
  const Library& lib = library();
  if (lib.txt) return lib.txtGetBytesPtr(txtRecord);
  return ownGet(txtRecord).buf;
}

const void* DNSSD_API TXTRecordGetValuePtr(uint16_t txtLen, const void* txtRecord,
                                           const char* key, uint8_t* valueLen) {
  const Library& lib = library();
  if (lib.txt) return lib.txtGetValuePtr(txtLen, txtRecord, key, valueLen);
  if (!txtRecord || !key) return nullptr;
  const uint8_t* value;
  size_t len;
  if (ownFind(static_cast<const uint8_t*>(txtRecord), txtLen, key, &value, &len) < 0 || !value)
    return nullptr;
  if (valueLen) *valueLen = uint8_t(len);
  return value;
}

// --- Services ---------------------------------------------------------------

DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                 uint32_t interfaceIndex, const char* name,
                                                 const char* regtype, const char* domain,
                                                 const char* host, uint16_t port,
                                                 uint16_t txtLen, const void* txtRecord,
                                                 DNSServiceRegisterReply callBack, void* context) {
  if (sdRef) *sdRef = nullptr;
  const Library& lib = library();
  if (!lib.registerService) return kDNSServiceErr_Unknown;
  return lib.registerService(sdRef, flags, interfaceIndex, name, regtype, domain, host, port,
                             txtLen, txtRecord, callBack, context);
}

DNSServiceErrorType DNSSD_API DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                                     DNSServiceFlags flags, uint16_t rdlen,
                                                     const void* rdata, uint32_t ttl) {
  const Library& lib = library();
  if (!lib.updateRecord) return kDNSServiceErr_Unknown;
  if (!sdRef) return kDNSServiceErr_BadReference;
  return lib.updateRecord(sdRef, recordRef, flags, rdlen, rdata, ttl);
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                               uint32_t interfaceIndex, const char* regtype,
                                               const char* domain, DNSServiceBrowseReply callBack,
                                               void* context) {
  if (sdRef) *sdRef = nullptr;
  const Library& lib = library();
  if (!lib.browse) return kDNSServiceErr_Unknown;
  // Avahi insists on a domain where the platform takes null as the default.
  return lib.browse(sdRef, flags, interfaceIndex, regtype, domain ? domain : "", callBack,
                    context);
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                uint32_t interfaceIndex, const char* name,
                                                const char* regtype, const char* domain,
                                                DNSServiceResolveReply callBack, void* context) {
  if (sdRef) *sdRef = nullptr;
  const Library& lib = library();
  if (!lib.resolve) return kDNSServiceErr_Unknown;
  return lib.resolve(sdRef, flags, interfaceIndex, name, regtype, domain ? domain : "", callBack,
                     context);
}

dnssd_sock_t DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef) {
  const Library& lib = library();
  if (!lib.sockFD || !sdRef) return -1;
  return lib.sockFD(sdRef);
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef) {
  const Library& lib = library();
  if (!lib.processResult) return kDNSServiceErr_Unknown;
  if (!sdRef) return kDNSServiceErr_BadReference;
  return lib.processResult(sdRef);
}

}  // extern "C"

static void watchEvent(void* context) {
  Watch* w = static_cast<Watch*>(context);
  if (!w->live.load()) return;
  // The library reads with a blocking call: never enter it without data.
  pollfd p{w->fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return;
  // A broken connection would leave the socket readable for ever; stop
  // servicing it rather than spin. The reference itself stays the caller's.
  if (library().processResult(w->ref) != kDNSServiceErr_NoError) {
    {
      std::lock_guard<std::mutex> lock(gWatchMutex);
      gWatches.erase(w->ref);
    }
    w->live.store(false);
    dispatch_source_cancel(w->source);
  }
}

static void watchCancel(void* context) {
  Watch* w = static_cast<Watch*>(context);
  close(w->fd);
  dispatch_release(w->source);
  delete w;
}

extern "C" {

DNSServiceErrorType DNSSD_API DNSServiceSetDispatchQueue(DNSServiceRef service,
                                                         dispatch_queue_t queue) {
  const Library& lib = library();
  if (!lib.sockFD) return kDNSServiceErr_Unknown;
  if (!service || !queue) return kDNSServiceErr_BadParam;
  std::lock_guard<std::mutex> lock(gWatchMutex);
  if (gWatches.count(service)) return kDNSServiceErr_BadParam;
  const int fd = lib.sockFD(service);
  if (fd < 0) return kDNSServiceErr_BadParam;
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return kDNSServiceErr_Unknown;
  dispatch_source_t source =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, uintptr_t(own), 0, queue);
  if (!source) {
    close(own);
    return kDNSServiceErr_Unknown;
  }
  Watch* w = new Watch{service, own, source};
  dispatch_set_context(source, w);
  dispatch_source_set_event_handler_f(source, watchEvent);
  dispatch_source_set_cancel_handler_f(source, watchCancel);
  gWatches[service] = w;
  dispatch_resume(source);
  return kDNSServiceErr_NoError;
}

// Callers deallocate on the queue given to DNSServiceSetDispatchQueue, so no
// event handler is running for this reference at the same time.
void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  const Library& lib = library();
  if (!lib.deallocate || !sdRef) return;
  Watch* w = nullptr;
  {
    std::lock_guard<std::mutex> lock(gWatchMutex);
    auto it = gWatches.find(sdRef);
    if (it != gWatches.end()) {
      w = it->second;
      gWatches.erase(it);
    }
  }
  if (w) {
    // The cancel handler frees the watch and its descriptor afterwards.
    w->live.store(false);
    dispatch_source_cancel(w->source);
  }
  lib.deallocate(sdRef);
}

}  // extern "C"
