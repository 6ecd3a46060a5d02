// The plug-in shell, exercised through the built bundle loaded with dlopen.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/testhost/testhost.h"

using testhost::Effect;
using testhost::Host;

namespace {

// Calls the plug-in's entry points and actions one at a time and compares what the test host
// recorded, such as suites asked for and properties set, with exact expected lists. Each test
// starts from a new Host with the bundle loaded and no host handed over yet. Tests of loading go
// on from there by hand with setHost and the load action, while tests that need an instance call
// bootstrap() first. The recorded lists are ordered, so moving or adding a property call in the
// plug-in fails a test here even if the final values agree.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // dlopen of a library that is already mapped returns it with its globals as they stand.
    // LoadBeforeSetHostFetchesNothing needs a plug-in that was never given a host, hence the fresh
    // copy for each test.
    ASSERT_TRUE(host.loadBundle(Host::defaultBundlePath(), /*freshCopy=*/true, &err)) << err;
  }
  Host host;
};

TEST_F(PluginTest, EntryPointsHandOutOneRecord) {
  EXPECT_EQ(host.numberOfPlugins(), 1);
  OfxPlugin* p = host.plugin(0);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->pluginApi, "OfxImageEffectPluginAPI");
  EXPECT_EQ(p->apiVersion, 1);
  std::string id = p->pluginIdentifier;
  // Only the part after the last dot is pinned; the prefix may change without failing here.
  EXPECT_EQ(id.substr(id.rfind('.') + 1), "stream");
  EXPECT_EQ(p->pluginVersionMajor, 1u);
  EXPECT_EQ(p->pluginVersionMinor, 0u);
  EXPECT_NE(p->setHost, nullptr);
  EXPECT_NE(p->mainEntry, nullptr);
  // With a count of 1, index 0 is the sole valid one: 1 is the first past the end, and -1 must not
  // pass a check that looks at the upper bound alone.
  for (int nth : {1, -1, 2, 1000}) EXPECT_EQ(host.plugin(nth), nullptr) << nth;
}

TEST_F(PluginTest, LoadBeforeSetHostFetchesNothing) {
  EXPECT_EQ(host.action(kOfxActionLoad, nullptr), kOfxStatErrMissingHostFeature);
  EXPECT_TRUE(host.fetchedSuites.empty());
}

TEST_F(PluginTest, LoadFetchesAllThreeInOrder) {
  host.plugin()->setHost(host.ofxHost());
  EXPECT_EQ(host.action(kOfxActionLoad, nullptr), kOfxStatOK);
  EXPECT_EQ(host.fetchedSuites,
            (std::vector<std::string>{"OfxImageEffectSuite/1", "OfxPropertySuite/1", "OfxParameterSuite/1"}));
}

TEST_F(PluginTest, LoadWithoutASuiteFailsButStillFetchesTheOthers) {
  // The image effect suite is the first one asked for, so withholding it shows that load does not
  // stop at the first refusal. The count of 3 includes the refused request.
  for (const char* missing : {"OfxParameterSuite", "OfxImageEffectSuite", "OfxPropertySuite"}) {
    host.withheldSuites = {missing};
    // The same host serves all rounds; without this the list would grow to 6 and 9 entries.
    host.fetchedSuites.clear();
    host.plugin()->setHost(host.ofxHost());
    EXPECT_EQ(host.action(kOfxActionLoad, nullptr), kOfxStatErrMissingHostFeature) << missing;
    EXPECT_EQ(host.fetchedSuites.size(), 3u) << missing;
  }
  // The suites found stay stored: with the parameter suite withheld, describe
  // (which needs only the other two) still works.
  host.withheldSuites = {"OfxParameterSuite"};
  // The last round withheld the property suite, so load runs once more before describe. Its status
  // is left unchecked because the first round already covers this failure.
  host.action(kOfxActionLoad, nullptr);
  EXPECT_EQ(host.action(kOfxActionDescribe, &host.descriptor), kOfxStatOK);
  EXPECT_EQ(host.descriptor.props.str(kOfxPropLabel), "Halvex");
}

TEST_F(PluginTest, UnknownActionsAreDefaultAndTouchNothing) {
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  Effect* inst = host.createInstance();
  // A copy, not a reference, or the comparison at the end would hold the log against itself.
  auto before = inst->props.setLog;
  host.calls.clear();
  // Names are matched exactly: wrong case, a trailing space and the empty string all count as
  // unknown, just like real actions the plug-in leaves to the host.
  for (const char* a : {"OfxActionUnload", "ofxactionload", "OFXIMAGEEFFECTACTIONRENDER", "OfxImageEffectActionRender ",
                        "", "OfxImageEffectActionGetClipPreferences", "OfxActionPurgeCaches"}) {
    EXPECT_EQ(host.action(a, inst), kOfxStatReplyDefault) << '"' << a << '"';
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(inst->props.setLog, before);
}

TEST_F(PluginTest, DescribeDeclaresAFloatFilter) {
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  // Entries read name[index]=value in the order of the calls. Clips and parameters keep logs of
  // their own, so they do not show up here.
  EXPECT_EQ(host.descriptor.props.setLog,
            (std::vector<std::string>{
                "OfxPropLabel[0]=Halvex",
                "OfxImageEffectPluginPropGrouping[0]=Monitoring",
                "OfxImageEffectPropSupportedContexts[0]=OfxImageEffectContextFilter",
                "OfxImageEffectPropSupportedPixelDepths[0]=OfxBitDepthFloat",
                "OfxImageEffectPropSupportsTiles[0]=0",
                "OfxImageEffectPropSupportsMultiResolution[0]=0",
                "OfxImageEffectPluginRenderThreadSafety[0]=OfxImageEffectRenderInstanceSafe",
                "OfxImageEffectPluginPropHostFrameThreading[0]=0",
            }));
}

TEST_F(PluginTest, DescribeInContextDefinesClipsAndParameters) {
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  Effect& d = host.descriptor;
  EXPECT_EQ(d.clipOrder, (std::vector<std::string>{"Source", "Output"}));
  for (const char* c : {"Source", "Output"})
    EXPECT_EQ(d.clip(c)->props.setLog,
              (std::vector<std::string>{"OfxImageEffectPropSupportedComponents[0]=OfxImageComponentRGBA"}));
  EXPECT_EQ(d.paramOrder, (std::vector<std::string>{"streamName", "colorspace", "bitrateMbps", "streamSize"}));

  struct Expect {
    const char* name;
    const char* type;
    std::vector<std::string> log;
  };
  // The order inside each log is the order of the plug-in's calls, and it is not uniform:
  // streamSize sets Animates before its hint, the other three after it.
  const Expect table[] = {
      {"streamName", kOfxParamTypeString,
       {"OfxPropLabel[0]=Stream Name", "OfxParamPropDefault[0]=",
        "OfxParamPropHint[0]=Name shown in the iPad app. Empty = this Mac's hostname.", "OfxParamPropAnimates[0]=0"}},
      {"colorspace", kOfxParamTypeChoice,
       {"OfxPropLabel[0]=Signal Colorspace", "OfxParamPropChoiceOption[0]=Rec.709",
        "OfxParamPropChoiceOption[1]=Rec.2100 PQ (HDR)", "OfxParamPropChoiceOption[2]=Rec.2100 HLG (HDR)",
        "OfxParamPropDefault[0]=0",
        "OfxParamPropHint[0]=How the timeline's output is encoded and tagged. Match your timeline/output color "
        "space.",
        "OfxParamPropAnimates[0]=0"}},
      {"bitrateMbps", kOfxParamTypeDouble,
       {"OfxPropLabel[0]=Bitrate (Mb/s)", "OfxParamPropDefault[0]=8", "OfxParamPropMin[0]=0.5",
        "OfxParamPropMax[0]=100", "OfxParamPropDisplayMin[0]=0.5", "OfxParamPropDisplayMax[0]=50",
        "OfxParamPropHint[0]=HEVC target bitrate, applied live. ~4-8 covers 1080p monitoring; type any value.",
        "OfxParamPropAnimates[0]=0"}},
      {"streamSize", kOfxParamTypeChoice,
       {"OfxPropLabel[0]=Stream Size", "OfxParamPropChoiceOption[0]=Full", "OfxParamPropChoiceOption[1]=Half",
        "OfxParamPropChoiceOption[2]=Quarter", "OfxParamPropDefault[0]=0", "OfxParamPropAnimates[0]=0",
        "OfxParamPropHint[0]=Stream the timeline at full, half or quarter width and height, for a timeline this "
        "computer cannot encode live at full size. The host's output is never changed."}},
  };
  for (const Expect& e : table) {
    testhost::Param* p = d.param(e.name);
    ASSERT_NE(p, nullptr) << e.name;
    EXPECT_EQ(p->type, e.type) << e.name;
    EXPECT_EQ(p->props.setLog, e.log) << e.name;
  }
  // Kinds matter to a real host: the double parameter's numbers are doubles.
  EXPECT_EQ(d.param("bitrateMbps")->props.props.at(kOfxParamPropDefault).kind, testhost::PropKind::Double);
  // A choice's default is the index of an option, hence an int. The log cannot show this, since
  // the bitrate's double default also prints without a decimal point, as 8.
  EXPECT_EQ(d.param("colorspace")->props.props.at(kOfxParamPropDefault).kind, testhost::PropKind::Int);
}

TEST_F(PluginTest, CreateAndDestroyInstance) {
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  // Neither OK nor Failed, so a status that is never written cannot pass for a result.
  OfxStatus st = -1;
  Effect* inst = host.createInstance(&st);
  EXPECT_EQ(st, kOfxStatOK);
  EXPECT_NE(inst->props.ptr(kOfxPropInstanceData), nullptr);
  EXPECT_EQ(host.destroyInstance(inst), kOfxStatOK);
  // Destroying leaves the property as it was.
  EXPECT_NE(inst->props.ptr(kOfxPropInstanceData), nullptr);
}

TEST_F(PluginTest, CreateWithAMissingParameterFails) {
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  // streamSize is not in this list, so nothing here says how create behaves without it.
  for (const char* missing : {"bitrateMbps", "streamName", "colorspace"}) {
    OfxStatus st = -1;
    Effect* inst = host.createInstance(&st, {missing});
    EXPECT_EQ(st, kOfxStatFailed) << missing;
    // The property must be absent altogether; a null pointer stored under it would fail this
    // check.
    EXPECT_FALSE(inst->props.has(kOfxPropInstanceData)) << missing;
    // Without instance data destroy has nothing to free, and render fails.
    EXPECT_EQ(host.destroyInstance(inst), kOfxStatOK);
    EXPECT_EQ(host.render(inst, 0, {0, 0, 16, 16}), kOfxStatFailed);
  }
}

TEST_F(PluginTest, DestroyWithoutInstanceDataIsOk) {
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  // This effect never went through create. It is passed to the action directly, marked as an
  // instance, so the plug-in meets a destroy with no create before it.
  Effect bare;
  bare.isDescriptor = false;
  EXPECT_EQ(host.action(kOfxActionDestroyInstance, &bare), kOfxStatOK);
}

}  // namespace
