// The log line support reads first: when an instance starts streaming, the
// date and time, our version, the host that loaded the bundle and the
// process. Through the built bundle in the test host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include "tests/support/log_watch.h"
#include "tools/testhost/testhost.h"

using testhost::Effect;
using testhost::Host;
using testhost::Image;

namespace {

// Renders two frames in a new instance and returns it.
Effect* streamingInstance(Host& host, Image& src, Image& dst) {
  OfxStatus st = kOfxStatFailed;
  Effect* fx = host.createInstance(&st);
  if (st != kOfxStatOK) return nullptr;
  fx->clip("Source")->image = &src;
  fx->clip("Output")->image = &dst;
  for (int t = 0; t < 2; ++t)
    if (host.render(fx, t, OfxRectI{0, 0, 64, 36}) != kOfxStatOK) return nullptr;
  return fx;
}

struct HostCase {
  const char* what;
  void (*dress)(testhost::PropertySet&);
  const char* expected;  // what follows `starts streaming "NAME" in `
};

const HostCase kHosts[] = {
    {"label, version label and name", [](testhost::PropertySet&) {},
     "Halvex test host 2.1 (test) (io.halvex.testhost)"},
    {"only the numeric version",
     [](testhost::PropertySet& p) { p.props.erase(kOfxPropVersionLabel); },
     "Halvex test host 2.1 (io.halvex.testhost)"},
    {"nothing but a name, with a control byte",
     [](testhost::PropertySet& p) {
       p.props.clear();
       p.setString(kOfxPropName, 0, "odd\nhost");
     },
     "odd\\u000ahost (version not given)"},
};

TEST(StartLine, NamesWhenVersionHostAndProcessOncePerInstance) {
  for (const HostCase& c : kHosts) {
    SCOPED_TRACE(c.what);
    Host host;
    c.dress(host.hostProps);
    std::string err;
    ASSERT_TRUE(host.loadBundle(Host::defaultBundlePath(), false, &err)) << err;
    ASSERT_EQ(host.bootstrap(), kOfxStatOK);
    Image src(OfxRectI{0, 0, 64, 36}), dst(OfxRectI{0, 0, 64, 36});
    src.fill(0.2f, 0.4f, 0.6f, 1);
    halvex_test::LogWatch watch;
    const std::time_t before = std::time(nullptr);
    Effect* fx = streamingInstance(host, src, dst);
    ASSERT_NE(fx, nullptr);
    ASSERT_TRUE(watch.waitForLines("listening on port", 1, 20000)) << watch.text();

    // The stream name is the parameter's default: this machine's name.
    const std::regex line("^HALVEX: (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}) Halvex " HALVEX_VERSION
                          " starts streaming \"[^\"]* Resolve\" in (.*), pid (\\d+)$");
    std::vector<std::string> starts;
    std::smatch m;
    size_t startIndex = 0, listenIndex = 0;
    const auto lines = watch.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("starts streaming") != std::string::npos) {
        starts.push_back(lines[i]);
        startIndex = i;
      }
      if (lines[i].find("listening on port") != std::string::npos) listenIndex = i;
    }
    ASSERT_EQ(starts.size(), 1u) << watch.text();
    ASSERT_TRUE(std::regex_match(starts[0], m, line)) << starts[0];
    EXPECT_EQ(m[2].str(), c.expected);
    EXPECT_EQ(std::stol(m[3].str()), long(getpid()));
    EXPECT_LT(startIndex, listenIndex) << "the start line comes before the server's lines";
    // The stamp is this machine's local time, with its offset.
    std::tm tm{};
    ASSERT_TRUE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S %z", &tm));
    const std::time_t stamped = timegm(&tm) - tm.tm_gmtoff;
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, std::time(nullptr) + 1);

    // More frames of the same instance add no start line; a second instance does.
    ASSERT_EQ(host.render(fx, 2, OfxRectI{0, 0, 64, 36}), kOfxStatOK);
    Image src2(OfxRectI{0, 0, 64, 36}), dst2(OfxRectI{0, 0, 64, 36});
    src2.fill(0.5f, 0.5f, 0.5f, 1);
    Effect* fx2 = streamingInstance(host, src2, dst2);
    ASSERT_NE(fx2, nullptr);
    ASSERT_TRUE(watch.waitForLines("listening on port", 2, 20000)) << watch.text();
    EXPECT_EQ(watch.countLines("starts streaming"), 2) << watch.text();
    ASSERT_EQ(host.destroyInstance(fx2), kOfxStatOK);
    ASSERT_EQ(host.destroyInstance(fx), kOfxStatOK);
  }
}

}  // namespace
