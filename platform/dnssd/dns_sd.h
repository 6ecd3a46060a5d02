// Linux stand-in for the part of the dns_sd API that Halvex uses, with the
// platform's own names and signatures. The calls go to libavahi-client,
// loaded at run time; without it they fail with kDNSServiceErr_Unknown and
// the TXT record functions still work. As with mDNSResponder, a daemon that
// is not running gives kDNSServiceErr_ServiceNotRunning, at once or later
// through the reference's callback, and the reference must then be
// deallocated; a name in use is reported, never renamed.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "platform/dispatch/dispatch.h"

#define DNSSD_API

extern "C" {

typedef struct _DNSServiceRef_t* DNSServiceRef;
// No call here hands one out: DNSServiceUpdateRecord takes only null, meaning the service's own
// TXT record, and answers anything else with kDNSServiceErr_Unsupported.
typedef struct _DNSRecordRef_t* DNSRecordRef;
typedef uint32_t DNSServiceFlags;
typedef int32_t DNSServiceErrorType;
typedef int dnssd_sock_t;
typedef uint32_t DNSServiceProtocol;

enum {
  kDNSServiceFlagsMoreComing = 0x1,
  // Set on a success. A browse reply with no error and without this flag means the service went
  // away.
  kDNSServiceFlagsAdd = 0x2,
  kDNSServiceFlagsNoAutoRename = 0x8,
};

enum {
  // Becomes AVAHI_IF_UNSPEC on the way to Avahi; other indexes pass through unchanged.
  kDNSServiceInterfaceIndexAny = 0,
};

enum {
  kDNSServiceProtocol_IPv4 = 0x01,
  kDNSServiceProtocol_IPv6 = 0x02,
};

enum {
  kDNSServiceMaxServiceName = 64,
  kDNSServiceMaxDomainName = 1009,
};

enum {
  kDNSServiceErr_NoError = 0,
  kDNSServiceErr_Unknown = -65537,
  kDNSServiceErr_NoSuchName = -65538,
  kDNSServiceErr_NoMemory = -65539,
  kDNSServiceErr_BadParam = -65540,
  kDNSServiceErr_BadReference = -65541,
  kDNSServiceErr_BadState = -65542,
  kDNSServiceErr_BadFlags = -65543,
  kDNSServiceErr_Unsupported = -65544,
  kDNSServiceErr_NotInitialized = -65545,
  kDNSServiceErr_AlreadyRegistered = -65547,
  kDNSServiceErr_NameConflict = -65548,
  kDNSServiceErr_Invalid = -65549,
  kDNSServiceErr_Incompatible = -65551,
  kDNSServiceErr_BadInterfaceIndex = -65552,
  kDNSServiceErr_Refused = -65553,
  kDNSServiceErr_NoSuchRecord = -65554,
  kDNSServiceErr_NoSuchKey = -65556,
  // Also the answer when the daemon does not reply to a two-second ping, or when an object fails
  // and Avahi gives no reason.
  kDNSServiceErr_ServiceNotRunning = -65563,
  kDNSServiceErr_Timeout = -65568,
};

// Holds a buffer pointer, length, capacity and ownership flag, copied in and out with memcpy. A
// plain copy of the union shares the buffer, so only one of the two may be deallocated.
typedef union _TXTRecordRef_t {
  char PrivateData[16];
  char* ForceNaturalAlignment;
} TXTRecordRef;

// name and regtype repeat what was asked for. Success can be reported again, since the service is
// re-announced after the daemon renames its host.
typedef void(DNSSD_API* DNSServiceRegisterReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                 DNSServiceErrorType errorCode, const char* name,
                                                 const char* regtype, const char* domain,
                                                 void* context);

typedef void(DNSSD_API* DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                               uint32_t interfaceIndex,
                                               DNSServiceErrorType errorCode,
                                               const char* serviceName, const char* regtype,
                                               const char* replyDomain, void* context);

// port is in network byte order. fullname joins the parts with dots, as in
// "Desk._http._tcp.local.". txtRecord lasts only for the callback and is null on error.
typedef void(DNSSD_API* DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                uint32_t interfaceIndex,
                                                DNSServiceErrorType errorCode,
                                                const char* fullname, const char* hosttarget,
                                                uint16_t port, uint16_t txtLen,
                                                const unsigned char* txtRecord, void* context);

// address is null on error. Its port is zero, so the caller fills in the one from the resolve; ttl
// is 0 too.
typedef void(DNSSD_API* DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex,
                                                    DNSServiceErrorType errorCode,
                                                    const char* hostname,
                                                    const struct sockaddr* address, uint32_t ttl,
                                                    void* context);

// port is in network byte order. The TXT bytes are parsed into a list before returning, so the
// caller may reuse its buffer. No reply arrives until DNSServiceSetDispatchQueue starts the poll
// thread.
DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                 uint32_t interfaceIndex, const char* name,
                                                 const char* regtype, const char* domain,
                                                 const char* host, uint16_t port,
                                                 uint16_t txtLen, const void* txtRecord,
                                                 DNSServiceRegisterReply callBack, void* context);

// An rdlen of 0 clears the stored record. kDNSServiceErr_NoError can also mean the record is only
// stored, to go out when the service is added or its probing ends.
DNSServiceErrorType DNSSD_API DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                                     DNSServiceFlags flags, uint16_t rdlen,
                                                     const void* rdata, uint32_t ttl);

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                               uint32_t interfaceIndex, const char* regtype,
                                               const char* domain, DNSServiceBrowseReply callBack,
                                               void* context);

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                uint32_t interfaceIndex, const char* name,
                                                const char* regtype, const char* domain,
                                                DNSServiceResolveReply callBack, void* context);

// protocol 0 asks for both families. An address comes with
// kDNSServiceFlagsAdd; an error only once no family can answer.
DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex,
                                                    DNSServiceProtocol protocol,
                                                    const char* hostname,
                                                    DNSServiceGetAddrInfoReply callBack,
                                                    void* context);

dnssd_sock_t DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef);
DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef);
// Stops the poll thread before freeing the client, so no Avahi callback can meet a freed
// reference. Null is ignored.
void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef);

// Accepted once per reference; a second queue gets kDNSServiceErr_BadParam. The queue should be
// serial, because deallocating on it relies on no other event running alongside.
DNSServiceErrorType DNSSD_API DNSServiceSetDispatchQueue(DNSServiceRef service,
                                                         dispatch_queue_t queue);

// The buffer stays the caller's and must outlive its use here. With a null buffer the first value
// set allocates one.
void DNSSD_API TXTRecordCreate(TXTRecordRef* txtRecord, uint16_t bufferLen, void* buffer);
void DNSSD_API TXTRecordDeallocate(TXTRecordRef* txtRecord);
// Setting "id" to "7" stores five bytes: the length 4, then "id=7". A null value stores the key
// alone. Keys match regardless of case, and a replaced item moves to the end. Key, equals sign and
// value may total 255 bytes.
DNSServiceErrorType DNSSD_API TXTRecordSetValue(TXTRecordRef* txtRecord, const char* key,
                                                uint8_t valueSize, const void* value);
uint16_t DNSSD_API TXTRecordGetLength(const TXTRecordRef* txtRecord);
// Fetch it again after each TXTRecordSetValue, which may move the record to a larger buffer.
const void* DNSSD_API TXTRecordGetBytesPtr(const TXTRecordRef* txtRecord);
// Null for a missing key and for a key without an equals sign; "id=" gives a non-null pointer and
// length 0. The value points into txtRecord and has no terminator.
const void* DNSSD_API TXTRecordGetValuePtr(uint16_t txtLen, const void* txtRecord,
                                           const char* key, uint8_t* valueLen);

}  // extern "C"
