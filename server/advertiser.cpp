#include "server/advertiser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/dispatch_typed.h"
#include "platform/dnssd/errors.h"
#include "platform/platform.h"
#include "server/server.h"

// Back-off of the re-registration while the daemon is away.
static constexpr int kQZRetryFirstSeconds = 1;
static constexpr int kQZRetryMaxSeconds = 10;
// DNS-SD instance names are one label of at most 63 bytes.
static constexpr size_t kQZMaxInstanceName = 63;
// Names tried in a row while each is in use.
static constexpr int kQZMaxRenames = 100;

struct AdvertiserImpl {
  dispatch_queue_t queue = nullptr;
  DNSServiceRef service = nullptr;
  TXTRecordRef txt{};
  bool txtValid = false;
  std::string serviceName;   // the stream name of the last advertisement
  std::string instanceName;  // what is registered or tried: serviceName, or renamed
  uint16_t port = 0;
  dispatch_source_t retryTimer = nullptr;
  int retrySeconds = kQZRetryFirstSeconds;
  bool withdrawn = false;
};

struct AdvertiseTask {
  AdvertiserImpl* advertiser;
  std::string name;
  std::string colorspace;
  int width;
  int height;
  uint16_t port;
};

enum class Attempt { publish, retry, rename };

static void registerService(AdvertiserImpl* a, Attempt attempt);

// The form mDNSResponder renames to: "Name" -> "Name (2)", "Name (2)" ->
// "Name (3)", shortened on a character boundary to fit one label.
static std::string nextInstanceName(const std::string& name) {
  size_t stemEnd = name.size();
  unsigned long n = 1;
  const size_t open = name.rfind(" (");
  if (open != std::string::npos && name.size() >= open + 4 && name.back() == ')') {
    const std::string digits = name.substr(open + 2, name.size() - open - 3);
    const bool number = digits.size() <= 9 && digits[0] != '0' &&
                        std::all_of(digits.begin(), digits.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (number && std::stoul(digits) >= 2) {
      n = std::stoul(digits);
      stemEnd = open;
    }
  }
  const std::string suffix = " (" + std::to_string(n + 1) + ")";
  std::string stem = name.substr(0, stemEnd);
  while (!stem.empty() && stem.size() + suffix.size() > kQZMaxInstanceName) {
    char last;
    do {
      last = stem.back();
      stem.pop_back();
    } while (!stem.empty() && (uint8_t(last) & 0xC0) == 0x80);
  }
  return stem + suffix;
}

// What a publish met is logged always, as before; a loss the registration
// reports can repeat with every restart of the daemon.
static void logRegisterFailed(const AdvertiserImpl* a, DNSServiceErrorType err, bool fromPublish) {
  static std::atomic<int> logged{0};
  if (!fromPublish && logged.fetch_add(1) >= 5) return;
  qzLog("bonjour register failed: %s", qzDNSServiceErrorText(err, a->port).c_str());
}

static void dropService(AdvertiserImpl* a) {
  if (!a->service) return;
  DNSServiceRefDeallocate(a->service);
  a->service = nullptr;
}

static void cancelRetry(AdvertiserImpl* a) {
  if (!a->retryTimer) return;
  dispatch_source_cancel(a->retryTimer);
  dispatch_release(a->retryTimer);
  a->retryTimer = nullptr;
}

static void retryTask(AdvertiserImpl* a) {
  cancelRetry(a);
  if (a->withdrawn || a->service) return;
  registerService(a, Attempt::retry);
}

static void scheduleRetry(AdvertiserImpl* a) {
  cancelRetry(a);
  a->retryTimer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, a->queue);
  qzSetEventHandler<retryTask>(a->retryTimer, a);
  dispatch_source_set_timer(a->retryTimer,
                            dispatch_time(DISPATCH_TIME_NOW, int64_t(a->retrySeconds) * int64_t(NSEC_PER_SEC)),
                            DISPATCH_TIME_FOREVER, NSEC_PER_SEC / 10);
  dispatch_resume(a->retryTimer);
  a->retrySeconds = std::min(a->retrySeconds * 2, kQZRetryMaxSeconds);
}

// On the queue; the registration's events are bound to it.
static void DNSSD_API registerReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType err,
                                    const char* name, const char*, const char*, void* context) {
  AdvertiserImpl* a = static_cast<AdvertiserImpl*>(context);
  if (a->withdrawn) return;
  if (err == kDNSServiceErr_NoError) {
    // mDNSResponder may have renamed it.
    if (name && *name) a->instanceName = name;
    a->retrySeconds = kQZRetryFirstSeconds;
    qzLog("bonjour registered '%s' port %u", a->instanceName.c_str(), unsigned(a->port));
    return;
  }
  dropService(a);
  // Not a failure yet: the next name is tried at once.
  if (err == kDNSServiceErr_NameConflict) {
    a->instanceName = nextInstanceName(a->instanceName);
    registerService(a, Attempt::rename);
    return;
  }
  logRegisterFailed(a, err, false);
  // The daemon went away or the connection broke: register again as soon
  // as it is back.
  scheduleRetry(a);
}

static void registerService(AdvertiserImpl* a, Attempt attempt) {
  DNSServiceErrorType err;
  for (int tries = 0;; ++tries) {
    err = DNSServiceRegister(&a->service, 0, 0, a->instanceName.c_str(), kQZBonjourType, nullptr,
                             nullptr, htons(a->port), TXTRecordGetLength(&a->txt),
                             TXTRecordGetBytesPtr(&a->txt), registerReply, a);
    // Avahi reports a name its own clients hold at once.
    if (err != kDNSServiceErr_NameConflict || tries == kQZMaxRenames) break;
    a->instanceName = nextInstanceName(a->instanceName);
  }
  if (err != kDNSServiceErr_NoError) {
    a->service = nullptr;
    // A retry that finds the daemon still away is no news.
    if (attempt != Attempt::retry || err != kDNSServiceErr_ServiceNotRunning)
      logRegisterFailed(a, err, attempt == Attempt::publish);
    // Anything else stays failed until the next publish.
    if (err == kDNSServiceErr_ServiceNotRunning) scheduleRetry(a);
    return;
  }
  DNSServiceSetDispatchQueue(a->service, a->queue);
}

static void advertiseTask(const AdvertiseTask* task) {
  AdvertiserImpl* a = task->advertiser;
  if (a->withdrawn) return;

  char width[16];
  char height[16];
  snprintf(width, sizeof width, "%d", task->width);
  snprintf(height, sizeof height, "%d", task->height);

  if (a->txtValid) TXTRecordDeallocate(&a->txt);
  TXTRecordCreate(&a->txt, 0, nullptr);
  a->txtValid = true;
  TXTRecordSetValue(&a->txt, "v", 1, "1");
  TXTRecordSetValue(&a->txt, "w", uint8_t(strlen(width)), width);
  TXTRecordSetValue(&a->txt, "h", uint8_t(strlen(height)), height);
  TXTRecordSetValue(&a->txt, "cs", uint8_t(std::min<size_t>(task->colorspace.size(), 255)),
                    task->colorspace.data());
  a->port = task->port;

  if (a->service) {
    if (a->serviceName == task->name) {
      DNSServiceUpdateRecord(a->service, nullptr, 0, TXTRecordGetLength(&a->txt),
                             TXTRecordGetBytesPtr(&a->txt), 0);
      return;
    }
    dropService(a);
  }
  // A publish does not wait for a pending retry.
  cancelRetry(a);
  a->retrySeconds = kQZRetryFirstSeconds;
  // A renamed registration keeps its name while the stream name stays.
  if (a->serviceName != task->name || a->instanceName.empty()) a->instanceName = task->name;
  a->serviceName = task->name;
  registerService(a, Attempt::publish);
}

static void withdrawTask(AdvertiserImpl* a) {
  a->withdrawn = true;
  cancelRetry(a);
  dropService(a);
  if (a->txtValid) {
    TXTRecordDeallocate(&a->txt);
    a->txtValid = false;
  }
}

Advertiser::Advertiser() : impl(std::make_unique<AdvertiserImpl>()) {
  impl->queue = dispatch_queue_create("halvex.bonjour", nullptr);
}

Advertiser::~Advertiser() {
  withdraw();
  dispatch_release(impl->queue);
}

void Advertiser::advertise(const std::string& name, int width, int height,
                           const std::string& colorspace, uint16_t port) {
  qzAsync(impl->queue, [task = AdvertiseTask{impl.get(), name, colorspace, width, height, port}] {
    advertiseTask(&task);
  });
}

void Advertiser::withdraw() {
  // On the queue: after every queued advertisement, and never beside a
  // registration event or a retry, which run there too.
  AdvertiserImpl* a = impl.get();
  qzSync(impl->queue, [a] { withdrawTask(a); });
}
