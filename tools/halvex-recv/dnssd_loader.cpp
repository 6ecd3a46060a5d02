// The DNS-SD calls of the stream lookup, reached through dlopen: the Avahi
// compatibility library is then a recommendation of the package, not a
// requirement, and without it the tools still run by address.
#include <dlfcn.h>
#include <dns_sd.h>
#include <stdlib.h>

static void* dnssdLibrary() {
  // Loaded once, on first use. A failed load is kept as null and not tried again. The handle is
  // never closed, so function pointers taken from it stay valid.
  static void* handle = [] {
    // The library warns about being a compatibility layer unless told not to.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    // RTLD_LOCAL keeps the library's functions, which bear the same names as the ones below, out
    // of the global symbol lookup.
    return dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
  }();
  return handle;
}

// Null when the library or the symbol is missing, which the wrappers test for. dlsym searches the
// given handle, so it finds the library's function and not the wrapper of the same name.
template <typename F>
static F dnssdSymbol(const char* name) {
  void* h = dnssdLibrary();
  return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

// Gives the wrapper a static fn, looked up at its first call. The pointer type comes from the
// declaration in dns_sd.h and the string from the same name, so the two cannot drift apart.
#define QZ_DNSSD_FN(name) static const auto fn = dnssdSymbol<decltype(&name)>(#name)

// Without the library this returns kDNSServiceErr_Unknown, which qzBrowseStreams() reports as an
// error.
DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                               const char* regtype, const char* domain,
                                               DNSServiceBrowseReply callBack, void* context) {
  QZ_DNSSD_FN(DNSServiceBrowse);
  return fn ? fn(sdRef, flags, interfaceIndex, regtype, domain, callBack, context) : kDNSServiceErr_Unknown;
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                const char* name, const char* regtype, const char* domain,
                                                DNSServiceResolveReply callBack, void* context) {
  QZ_DNSSD_FN(DNSServiceResolve);
  return fn ? fn(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context)
            : kDNSServiceErr_Unknown;
}

DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, const char* fullname, uint16_t rrtype,
                                                    uint16_t rrclass, DNSServiceQueryRecordReply callBack,
                                                    void* context) {
  QZ_DNSSD_FN(DNSServiceQueryRecord);
  return fn ? fn(sdRef, flags, interfaceIndex, fullname, rrtype, rrclass, callBack, context)
            : kDNSServiceErr_Unknown;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef) {
  QZ_DNSSD_FN(DNSServiceRefSockFD);
  // poll() passes over a negative descriptor.
  return fn ? fn(sdRef) : -1;
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef) {
  QZ_DNSSD_FN(DNSServiceProcessResult);
  return fn ? fn(sdRef) : kDNSServiceErr_Unknown;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  QZ_DNSSD_FN(DNSServiceRefDeallocate);
  if (fn) fn(sdRef);
}

const void* DNSSD_API TXTRecordGetValuePtr(uint16_t txtLen, const void* txtRecord, const char* key,
                                           uint8_t* valueLen) {
  QZ_DNSSD_FN(TXTRecordGetValuePtr);
  // Null reads as an absent key, which txtValue() turns into "".
  return fn ? fn(txtLen, txtRecord, key, valueLen) : nullptr;
}
