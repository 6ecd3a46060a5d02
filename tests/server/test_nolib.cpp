// The dns_sd layer on a machine without Avahi's library: every service call
// fails as a registration would, the TXT record is our own, and the server
// still streams by port.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "server/server.h"
#include "tests/server/support.h"

using namespace halvex_test;

namespace {

// Copies the strings, not the pointers, so a later change to the environment cannot alter the
// snapshot as well.
std::vector<std::string> environment() {
  std::vector<std::string> v;
  for (char** e = environ; *e; ++e) v.push_back(*e);
  return v;
}

// The length is passed because the record is binary: its length bytes are not text, and nothing
// marks its end.
std::string bytes(const TXTRecordRef& t) {
  return std::string(static_cast<const char*>(TXTRecordGetBytesPtr(&t)), TXTRecordGetLength(&t));
}

}  // namespace

TEST(NoLibrary, ServiceCallsFailAsUnknown) {
  // The host's environment is not ours to change.
  const std::vector<std::string> envBefore = environment();
  // Starts as a non-null value, so that the null check after the register call proves the call
  // cleared it.
  DNSServiceRef ref = reinterpret_cast<DNSServiceRef>(uintptr_t(1));
  EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, "x", kQZBonjourType, nullptr, nullptr, 0, 0, nullptr,
                               nullptr, nullptr),
            kDNSServiceErr_Unknown);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, kQZBonjourType, nullptr, nullptr, nullptr),
            kDNSServiceErr_Unknown);
  EXPECT_EQ(DNSServiceResolve(&ref, 0, 0, "x", kQZBonjourType, "local", nullptr, nullptr),
            kDNSServiceErr_Unknown);
  // The calls from here on get a null reference, all that a caller is left with after a failed
  // registration. They must return an error and not crash.
  EXPECT_EQ(DNSServiceUpdateRecord(nullptr, nullptr, 0, 0, nullptr, 0), kDNSServiceErr_Unknown);
  EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_Unknown);
  EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);
  dispatch_queue_t q = dispatch_queue_create("test", nullptr);
  EXPECT_EQ(DNSServiceSetDispatchQueue(nullptr, q), kDNSServiceErr_Unknown);
  dispatch_release(q);
  // Returns nothing to check; the test only needs it to survive a null reference.
  DNSServiceRefDeallocate(nullptr);
  EXPECT_EQ(environment(), envBefore);
}

TEST(NoLibrary, OwnTxtRecordHasTheWireFormat) {
  TXTRecordRef t;
  // No buffer is handed in, so the record has to find its own storage from the first value on.
  TXTRecordCreate(&t, 0, nullptr);
  EXPECT_EQ(TXTRecordGetLength(&t), 0);
  EXPECT_EQ(TXTRecordSetValue(&t, "v", 1, "1"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordSetValue(&t, "w", 4, "1920"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordSetValue(&t, "h", 4, "1080"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordSetValue(&t, "cs", 9, "rec2100pq"), kDNSServiceErr_NoError);
  // Each entry is one length byte and then key=value: "cs=rec2100pq" is 3 + 9 = 12, or 0c. The
  // literal is split there because the "c" of "cs" would be read as another hex digit.
  EXPECT_EQ(bytes(t), std::string("\x03v=1\x06w=1920\x06h=1080\x0c" "cs=rec2100pq"));

  // Setting a key again replaces it (keys compare without case).
  EXPECT_EQ(TXTRecordSetValue(&t, "W", 3, "720"), kDNSServiceErr_NoError);
  // The old w entry is taken out and the new one goes to the end, with the key spelt as in the
  // latest call.
  EXPECT_EQ(bytes(t), std::string("\x03v=1\x06h=1080\x0c" "cs=rec2100pq\x05W=720"));

  uint8_t len = 0;
  // Asks for "w" although the record now holds "W". The value is not terminated, so its length
  // comes back through len.
  const void* v = TXTRecordGetValuePtr(TXTRecordGetLength(&t), TXTRecordGetBytesPtr(&t), "w", &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(v), len), "720");
  EXPECT_EQ(TXTRecordGetValuePtr(TXTRecordGetLength(&t), TXTRecordGetBytesPtr(&t), "x", &len),
            nullptr);

  // A key alone, an empty value, and what does not fit a TXT string.
  EXPECT_EQ(TXTRecordSetValue(&t, "flag", 0, nullptr), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordSetValue(&t, "e", 0, ""), kDNSServiceErr_NoError);
  // A null value leaves out the "=", an empty one keeps it. The two entries take (1 + 4) + (1 + 2)
  // = 8 bytes, hence the tail of 8.
  EXPECT_EQ(bytes(t).substr(bytes(t).size() - 8), std::string("\x04" "flag\x02" "e="));
  // A key without a value gives null, as a missing key does, so this call alone cannot tell the
  // two apart.
  EXPECT_EQ(TXTRecordGetValuePtr(TXTRecordGetLength(&t), TXTRecordGetBytesPtr(&t), "flag", &len),
            nullptr);
  // One length byte allows 255 bytes for an entry. Key "k" and "=" take 2, so 253 bytes of value
  // fit and 254 do not.
  const std::string big(254, 'x');
  EXPECT_EQ(TXTRecordSetValue(&t, "k", 254, big.data()), kDNSServiceErr_Invalid);
  EXPECT_EQ(TXTRecordSetValue(&t, "k", 253, big.data()), kDNSServiceErr_NoError);
  // An "=" inside the key would move the point where key and value are split, so it is refused, as
  // is an empty key.
  EXPECT_EQ(TXTRecordSetValue(&t, "a=b", 1, "1"), kDNSServiceErr_Invalid);
  EXPECT_EQ(TXTRecordSetValue(&t, "", 1, "1"), kDNSServiceErr_Invalid);
  TXTRecordDeallocate(&t);
}

TEST(NoLibrary, OwnTxtRecordOutgrowsACallersBuffer) {
  char buffer[8];
  TXTRecordRef t;
  TXTRecordCreate(&t, sizeof buffer, buffer);
  EXPECT_EQ(TXTRecordSetValue(&t, "v", 1, "1"), kDNSServiceErr_NoError);
  // The first entry takes 4 of the 8 bytes, so the record still lies in the caller's buffer.
  EXPECT_EQ(TXTRecordGetBytesPtr(&t), static_cast<const void*>(buffer));
  // This entry needs 1 + 13 bytes, 18 with the first, which is more than the buffer holds. The
  // earlier entry has to be carried over to the new storage.
  EXPECT_EQ(TXTRecordSetValue(&t, "cs", 10, "rec2100hlg"), kDNSServiceErr_NoError);
  EXPECT_EQ(bytes(t), std::string("\x03v=1\x0d" "cs=rec2100hlg"));
  TXTRecordDeallocate(&t);
}

TEST(NoLibrary, ServerStillStreamsByPort) {
  const LogMark log;
  Server s({}, kQZSystemPort);
  const uint16_t port = s.start();
  ASSERT_NE(port, 0);
  s.publish("Edit Bay", 1920, 1080, 25.0, "rec709");
  const std::string noLibrary =
      "HALVEX: bonjour register failed: DNS-SD is not available, libavahi-client is not installed: install "
      "libavahi-client3 and avahi-daemon, or open the stream by address HOST:" + std::to_string(port) +
      " (DNS-SD error -65537)\n";
  // The line is expected whole, port included, because the address is what a user has left to open
  // the stream with.
  EXPECT_TRUE(log.waitFor(noLibrary));
  Receiver r(port);
  auto m = r.next();
  ASSERT_TRUE(m) << r.error();
  // The hello is sent although the registration failed, so the published metadata does not depend
  // on DNS-SD.
  EXPECT_EQ(m->kind, Message::Hello);
  const std::vector<uint8_t> payload = framePayload(9, 300);
  // Sent as a keyframe, since a receiver gets no frames before its first one.
  s.sendFrame(payload.data(), payload.size(), true, 9);
  m = r.next();
  ASSERT_TRUE(m) << r.error();
  EXPECT_EQ(m->pts, 9u);
  EXPECT_EQ(m->payload, payload);
  // Each publish tries again.
  s.publish("Edit Bay", 1280, 720, 25.0, "rec709");
  // The mark dates from the start of the test and so still counts the first line; two are reached
  // only if the second publish failed and logged too.
  EXPECT_TRUE(log.waitFor(noLibrary, 2));
}
