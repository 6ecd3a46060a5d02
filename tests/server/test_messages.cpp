// Every byte of the hello, metadata and frame messages.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "server/server.h"
#include "tests/server/json_check.h"

using namespace halvex_test;

namespace {

uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string jsonFor(const std::string& name, double fps = 25.0) {
  return buildMetadataJSON(name, 1920, 1080, fps, "rec709");
}

// The name member as a receiver decodes it.
std::string decodedName(const std::string& json) {
  std::vector<JSONMember> m;
  if (!parseJSON(json, &m) || m.size() < 2) return "<invalid>";
  return m[1].value;
}

}  // namespace

TEST(Messages, EditBayHelloAndMetadata) {
  const std::string json = jsonFor("Edit Bay");
  EXPECT_EQ(json,
            "{\"proto\":1,\"name\":\"Edit Bay\",\"width\":1920,\"height\":1080,\"fps\":25.000,"
            "\"colorspace\":\"rec709\",\"codec\":\"hevc-main10\"}");
  ASSERT_EQ(json.size(), 113u);

  const std::vector<uint8_t> hello = buildHello(json);
  ASSERT_EQ(hello.size(), 125u);
  const uint8_t helloHead[12] = {'Q', 'Z', 'S', 'T', 1, 0, 0, 0, 113, 0, 0, 0};
  EXPECT_EQ(memcmp(hello.data(), helloHead, 12), 0);
  EXPECT_EQ(std::string(hello.begin() + 12, hello.end()), json);

  const std::vector<uint8_t> meta = buildMetadataMessage(json);
  ASSERT_EQ(meta.size(), 121u);
  const uint8_t metaHead[8] = {2, 0, 0, 0, 113, 0, 0, 0};
  EXPECT_EQ(memcmp(meta.data(), metaHead, 8), 0);
  EXPECT_EQ(std::string(meta.begin() + 8, meta.end()), json);
}

TEST(Messages, MembersInOrderAndValid) {
  const std::string json = buildMetadataJSON("x", -7, 2147483647, 50.0, "rec2100hlg");
  std::vector<JSONMember> m;
  ASSERT_TRUE(parseJSON(json, &m)) << json;
  const char* keys[] = {"proto", "name", "width", "height", "fps", "colorspace", "codec"};
  ASSERT_EQ(m.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(m[i].key, keys[i]);
  EXPECT_EQ(m[0].value, "1");
  EXPECT_EQ(m[2].value, "-7");
  EXPECT_EQ(m[3].value, "2147483647");
  EXPECT_EQ(m[5].value, "rec2100hlg");
  EXPECT_EQ(m[6].value, "hevc-main10");
  EXPECT_EQ(json.find(' '), std::string::npos);
}

struct EscapeCase {
  const char* what;
  std::string name;
  std::string inJSON;
};

TEST(Messages, NameEscaping) {
  const EscapeCase cases[] = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"tab and newline dropped", "tab\there\nnow", "tabherenow"},
      {"only control bytes", std::string("\x01\x02\x1f\x00", 4), ""},
      {"empty", "", ""},
      {"UTF-8 byte for byte", "Sch\xc3\xa4rfe Caf\xc3\xa9 \xe2\x9c\x93", "Sch\xc3\xa4rfe Caf\xc3\xa9 \xe2\x9c\x93"},
      {"DEL kept", "a\x7f" "b", "a\x7f" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escapeStreamName(c.name), c.inJSON);
    const std::string json = jsonFor(c.name);
    EXPECT_NE(json.find("\"name\":\"" + c.inJSON + "\","), std::string::npos) << json;
    std::vector<JSONMember> m;
    EXPECT_TRUE(parseJSON(json, &m)) << json;
  }
  EXPECT_EQ(escapeStreamName("a\"b\\c").size(), 7u);
}

TEST(Messages, FpsHasThreeDecimals) {
  const std::pair<double, const char*> cases[] = {
      {23.976024, "23.976"}, {25.0, "25.000"}, {59.94, "59.940"},
      {29.97002997, "29.970"}, {0.0, "0.000"}, {120.0005, "120.001"},
  };
  for (const auto& [fps, text] : cases) {
    const std::string json = jsonFor("n", fps);
    EXPECT_NE(json.find(std::string(",\"fps\":") + text + ","), std::string::npos) << json;
  }
}

// Hosts set the user's locale; a decimal comma must not reach the JSON.
TEST(Messages, FpsKeepsTheDecimalPointInACommaLocale) {
  char dir[] = "/tmp/halvex-locale-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir +
                          "/de_DE.UTF-8 >/dev/null 2>&1";
  const bool made = system(cmd.c_str()) == 0;
  setenv("LOCPATH", dir, 1);
  const bool set = made && setlocale(LC_NUMERIC, "de_DE.UTF-8");
  std::string json;
  char printed[32] = "";
  if (set) {
    json = jsonFor("n", 25.0);
    snprintf(printed, sizeof printed, "%.3f", 25.0);
  }
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  if (!set) GTEST_SKIP() << "cannot make a de_DE locale here (localedef)";
  EXPECT_STREQ(printed, "25,000") << "the locale is not in effect";
  EXPECT_NE(json.find(",\"fps\":25.000,"), std::string::npos) << json;
  std::vector<JSONMember> m;
  EXPECT_TRUE(parseJSON(json, &m)) << json;
}

// A name too long for 511 bytes is shortened at a whole escape pair or
// UTF-8 character, as far as it fits: the text stays complete JSON.
TEST(Messages, LongNameIsShortenedToValidJSON) {
  const std::string units[] = {"a", "\"", "\\", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xac",
                               "\t"};
  for (const std::string& unit : units) {
    for (size_t lead = 0; lead < 4; ++lead) {
      const std::string name = std::string(lead, 'x') + [&] {
        std::string s;
        while (s.size() < 700) s += unit;
        return s;
      }();
      SCOPED_TRACE("unit " + escapeStreamName(unit) + " lead " + std::to_string(lead));
      const std::string json = jsonFor(name);
      ASSERT_LE(json.size(), kQZMaxMetadataJSON);

      std::vector<JSONMember> m;
      ASSERT_TRUE(parseJSON(json, &m)) << json;
      ASSERT_EQ(m.size(), 7u);
      EXPECT_EQ(m.back().value, "hevc-main10");

      // What is kept is the start of the name, and the next whole unit
      // would not have fitted.
      const std::string kept = m[1].value;
      std::string plain;
      for (char c : name)
        if (uint8_t(c) >= 0x20) plain.push_back(c);
      ASSERT_EQ(plain.compare(0, kept.size(), kept), 0);
      if (kept.size() < plain.size()) {
        const uint8_t b = uint8_t(plain[kept.size()]);
        const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        EXPECT_GT(json.size() + escapeStreamName(plain.substr(kept.size(), n)).size(),
                  kQZMaxMetadataJSON);
      }

      const std::vector<uint8_t> hello = buildHello(json);
      EXPECT_EQ(u32(hello.data() + 8), json.size());
      const std::vector<uint8_t> meta = buildMetadataMessage(json);
      EXPECT_EQ(u32(meta.data() + 4), json.size());
    }
  }
}

TEST(Messages, NameThatJustFitsIsKeptWhole) {
  const size_t room = kQZMaxMetadataJSON - jsonFor("").size();
  const std::string fits(room, 'n');
  EXPECT_EQ(decodedName(jsonFor(fits)), fits);
  EXPECT_EQ(jsonFor(fits).size(), kQZMaxMetadataJSON);
  EXPECT_EQ(decodedName(jsonFor(fits + "n")), fits);
  // A pair that would end one byte beyond the limit goes as a whole.
  EXPECT_EQ(decodedName(jsonFor(std::string(room - 1, 'n') + "\"")), std::string(room - 1, 'n'));
}

TEST(Messages, FrameLayout) {
  const uint8_t pic[5] = {0, 0, 0, 1, 0x40};
  const uint64_t pts = 0x0102030405060708ull;
  for (bool key : {true, false}) {
    const std::vector<uint8_t> m = buildFrameMessage(pic, sizeof pic, key, pts);
    ASSERT_EQ(m.size(), 24u + sizeof pic);
    EXPECT_EQ(u32(m.data()), kQZMsgFrame);
    EXPECT_EQ(u32(m.data() + 4), sizeof pic + 16);
    const uint8_t ptsLE[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(m.data() + 8, ptsLE, 8), 0);
    EXPECT_EQ(m[16], key ? 1 : 0);
    for (int i = 17; i < 24; ++i) EXPECT_EQ(m[i], 0) << i;
    EXPECT_EQ(memcmp(m.data() + 24, pic, sizeof pic), 0);
  }
  const std::vector<uint8_t> empty = buildFrameMessage(nullptr, 0, false, 0);
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_EQ(u32(empty.data() + 4), 16u);
}

TEST(Messages, PictureTooLargeForLengthFieldIsNotFramed) {
  // Never read: the size alone rules it out.
  const uint8_t* bogus = reinterpret_cast<const uint8_t*>(uintptr_t(16));
  EXPECT_TRUE(buildFrameMessage(bogus, size_t(UINT32_MAX) - 15, true, 0).empty());
}

TEST(Messages, ColorspaceNames) {
  EXPECT_STREQ(kQZColorspaceNames[0], "rec709");
  EXPECT_STREQ(kQZColorspaceNames[1], "rec2100pq");
  EXPECT_STREQ(kQZColorspaceNames[2], "rec2100hlg");
  EXPECT_STREQ(kQZBonjourType, "_halvex._tcp");
  EXPECT_EQ(kQZFirstPort, 47810);
  EXPECT_EQ(kQZMaxQueuedBytes, 67108864u);
}
