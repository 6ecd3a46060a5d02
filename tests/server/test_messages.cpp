// Every byte of the hello, metadata and frame messages.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "policy/colorspace.h"
#include "server/server.h"
#include "tests/support/json_check.h"
#include "tools/halvex-recv/stream_parser.h"

using namespace halvex_test;

namespace {

// Assembles the value byte by byte, lowest byte first, so the result depends neither on the host's
// byte order nor on alignment: 113, 0, 0, 0 gives 113. The caller must have checked that four
// bytes are there.
uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Only name and frame rate vary, so the size of two texts with the same rate differs by the
// escaped name alone. The limit tests below count on that.
std::string jsonFor(const std::string& name, double fps = 25.0) {
  return buildMetadataJSON(name, 1920, 1080, fps, "rec709");
}

// The name member as a receiver decodes it.
std::string decodedName(const std::string& json) {
  // Looks the name up by position, so it relies on the member order that MembersInOrderAndValid
  // pins. Text that does not parse gives "<invalid>", which matches none of the expected names.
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
  // The sizes and length bytes below are all built on this 113, so a mismatch ends the test here.
  ASSERT_EQ(json.size(), 113u);

  // A hello is 12 bytes of head and then the JSON: 12 + 113 = 125. Its length field is at offset
  // 8, lowest byte first.
  const std::vector<uint8_t> hello = buildHello(json);
  ASSERT_EQ(hello.size(), 125u);
  const uint8_t helloHead[12] = {'Q', 'Z', 'S', 'T', 1, 0, 0, 0, 113, 0, 0, 0};
  EXPECT_EQ(memcmp(hello.data(), helloHead, 12), 0);
  EXPECT_EQ(std::string(hello.begin() + 12, hello.end()), json);

  // The same JSON behind an 8-byte head, 8 + 113 = 121. The length field is at offset 4 here, not
  // 8.
  const std::vector<uint8_t> meta = buildMetadataMessage(json);
  ASSERT_EQ(meta.size(), 121u);
  const uint8_t metaHead[8] = {2, 0, 0, 0, 113, 0, 0, 0};
  EXPECT_EQ(memcmp(meta.data(), metaHead, 8), 0);
  EXPECT_EQ(std::string(meta.begin() + 8, meta.end()), json);
}

TEST(Messages, MembersInOrderAndValid) {
  // A negative width and the largest 32-bit int show that the builder writes numbers as they are,
  // with no clamping.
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
  // The name has no space in it, so any space found would be the builder's own.
  EXPECT_EQ(json.find(' '), std::string::npos);
}

// The JSON bytes and the decoded text are kept apart because they differ for escapes: a tab is six
// bytes in the JSON and one for the receiver.
struct EscapeCase {
  const char* what;
  std::string name;
  std::string inJSON;  // the bytes of the name member
  std::string decoded;  // what a receiver reads
};

// Every name gives valid JSON in valid UTF-8 that a strict receiver reads
// back: nothing is dropped, only what cannot be carried is replaced.
TEST(Messages, NameEscaping) {
  const std::string fffd = "\xef\xbf\xbd";
  // Broken input gets one U+FFFD for each piece that could have begun a character, not one for
  // each byte. E2 9C is a good start cut short and gives one, while 80 cannot follow E0, so E0 80
  // AF gives three. The control byte case passes its length because the NUL would end the string,
  // and literals are split before "b" because a hex escape would take it in as a digit.
  const EscapeCase cases[] = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
      {"tab and newline escaped", "tab\there\nnow", "tab\\u0009here\\u000anow", "tab\there\nnow"},
      {"only control bytes", std::string("\x01\x1f\x00", 3), "\\u0001\\u001f\\u0000", std::string("\x01\x1f\x00", 3)},
      {"empty", "", "", ""},
      {"UTF-8 byte for byte", "Sch\xc3\xa4rfe Caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xac",
       "Sch\xc3\xa4rfe Caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xac", "Sch\xc3\xa4rfe Caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xac"},
      {"DEL kept", "a\x7f" "b", "a\x7f" "b", "a\x7f" "b"},
      {"Latin-1 byte", "Caf\xe9!", "Caf" + fffd + "!", "Caf" + fffd + "!"},
      {"lone continuation bytes", "a\x80\xbf" "b", "a" + fffd + fffd + "b", "a" + fffd + fffd + "b"},
      {"truncated three-byte sequence then ASCII", "\xe2\x9c" "x", fffd + "x", fffd + "x"},
      {"truncated at the end", "x\xf0\x9f\x8e", "x" + fffd, "x" + fffd},
      {"overlong slash", "\xc0\xaf", fffd + fffd, fffd + fffd},
      {"overlong three-byte", "\xe0\x80\xaf", fffd + fffd + fffd, fffd + fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd},
      {"bytes never in UTF-8", "\xfe\xff", fffd + fffd, fffd + fffd},
      {"invalid piece before a quote", "\xc3\"", fffd + "\\\"", fffd + "\""},
      {"invalid piece before a control byte", "\xe2\x82\n", fffd + "\\u000a", fffd + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escapeStreamName(c.name), c.inJSON);
    const std::string json = jsonFor(c.name);
    // Searching with the key, both quotes and the comma makes the match cover the whole member, so
    // extra bytes at either end of the name would fail.
    EXPECT_NE(json.find("\"name\":\"" + c.inJSON + "\","), std::string::npos) << json;
    EXPECT_TRUE(validUtf8(json)) << json;
    EXPECT_EQ(decodedName(json), c.decoded) << json;
    StreamMetadata meta;
    std::string why;
    // A second parser has to accept the same bytes and arrive at the same name, so the result does
    // not rest on parseJSON alone.
    EXPECT_TRUE(qzParseMetadataJson(reinterpret_cast<const uint8_t*>(json.data()), json.size(), meta,
                                    nullptr, &why))
        << why << ": " << json;
    EXPECT_EQ(meta.name, c.decoded);
  }
}

TEST(Messages, FpsHasThreeDecimals) {
  // Values are rounded, not cut: 120.0005 becomes 120.001. The commas around the searched text
  // rule out a fourth decimal.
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
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char dir[] = "/tmp/halvex-locale-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The locale is compiled into the temporary directory, so the test needs neither an installed
  // de_DE nor the right to install one.
  const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir +
                          "/de_DE.UTF-8 >/dev/null 2>&1";
  const bool made = system(cmd.c_str()) == 0;
  // glibc looks for locales under LOCPATH, so it must be set before setlocale is called.
  setenv("LOCPATH", dir, 1);
  const bool set = made && setlocale(LC_NUMERIC, "de_DE.UTF-8");
  std::string json;
  char printed[32] = "";
  if (set) {
    json = jsonFor("n", 25.0);
    // A plain printf under the same locale, as proof that the comma was in force when the JSON was
    // built.
    snprintf(printed, sizeof printed, "%.3f", 25.0);
  }
  // The locale and the environment belong to the whole process. They are put back before the skip
  // and the checks, since a skip leaves the test at once.
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  if (!set) GTEST_SKIP() << "cannot make a de_DE locale here (localedef)";
  EXPECT_STREQ(printed, "25,000") << "the locale is not in effect";
  EXPECT_NE(json.find(",\"fps\":25.000,"), std::string::npos) << json;
  std::vector<JSONMember> m;
  EXPECT_TRUE(parseJSON(json, &m)) << json;
}

// A name too long for 511 bytes is shortened at a whole escape or UTF-8
// character, as far as it fits: the text stays complete JSON.
TEST(Messages, LongNameIsShortenedToValidJSON) {
  // The three forms differ in size: a tab is 1 byte raw, 1 decoded and 6 in the JSON, while FF is
  // 1 raw, 3 decoded and 3 in the JSON.
  struct Unit {
    std::string raw;      // one unit of the name
    std::string decoded;  // what a receiver reads for it
    size_t inJSON;        // its bytes in the JSON
  };
  const Unit units[] = {
      {"a", "a", 1},
      {"\"", "\"", 2},
      {"\\", "\\", 2},
      {"\xc3\xa9", "\xc3\xa9", 2},
      {"\xe2\x82\xac", "\xe2\x82\xac", 3},
      {"\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac", 4},
      {"\t", "\t", 6},
      {"\xff", "\xef\xbf\xbd", 3},
  };
  for (const Unit& unit : units) {
    // Zero to five leading bytes shift where the limit falls, so even the longest unit, six bytes,
    // is cut at each possible offset.
    for (size_t lead = 0; lead < 6; ++lead) {
      std::string name(lead, 'x'), decoded(lead, 'x');
      while (name.size() < 700) name += unit.raw, decoded += unit.decoded;
      SCOPED_TRACE("unit " + escapeStreamName(unit.raw) + " lead " + std::to_string(lead));
      const std::string json = jsonFor(name);
      ASSERT_LE(json.size(), kQZMaxMetadataJSON);
      EXPECT_TRUE(validUtf8(json)) << json;

      std::vector<JSONMember> m;
      ASSERT_TRUE(parseJSON(json, &m)) << json;
      ASSERT_EQ(m.size(), 7u);
      // The last member is still whole, so the shortening took bytes from the name and not from
      // the end of the text.
      EXPECT_EQ(m.back().value, "hevc-main10");

      // What is kept is the start of the name in whole units, and the next
      // unit would not have fitted.
      const std::string kept = m[1].value;
      // Must come before the subtraction below, which is unsigned and would wrap if less than the
      // lead were kept.
      ASSERT_GE(kept.size(), lead);
      ASSERT_EQ(decoded.compare(0, kept.size(), kept), 0);
      EXPECT_EQ((kept.size() - lead) % unit.decoded.size(), 0u);
      ASSERT_LT(kept.size(), decoded.size());
      // Adding one more unit would pass the limit, so no more was dropped than necessary.
      EXPECT_GT(json.size() + unit.inJSON, kQZMaxMetadataJSON);

      const std::vector<uint8_t> hello = buildHello(json);
      EXPECT_EQ(u32(hello.data() + 8), json.size());
      const std::vector<uint8_t> meta = buildMetadataMessage(json);
      EXPECT_EQ(u32(meta.data() + 4), json.size());
    }
  }
}

TEST(Messages, NameThatJustFitsIsKeptWhole) {
  // What the limit leaves for the escaped name. The Edit Bay text is 113 bytes with a name of 8,
  // so an empty name makes 105, and a limit of 511 leaves 406.
  const size_t room = kQZMaxMetadataJSON - jsonFor("").size();
  const std::string fits(room, 'n');
  EXPECT_EQ(decodedName(jsonFor(fits)), fits);
  EXPECT_EQ(jsonFor(fits).size(), kQZMaxMetadataJSON);
  EXPECT_EQ(decodedName(jsonFor(fits + "n")), fits);
  // An escape that would end beyond the limit goes as a whole.
  const std::pair<std::string, size_t> lastUnits[] = {{"\"", 2}, {"\n", 6}, {"\x80", 3}, {"\xe2\x82\xac", 3}};
  for (const auto& [unit, size] : lastUnits) {
    // The head leaves size - over bytes free, always too few for the unit. For a newline with over
    // = 1, five bytes are free and six needed, so the receiver must read the head alone, with no
    // part of the escape.
    for (size_t over = 1; over < size; ++over) {
      const std::string head(room - size + over, 'n');
      EXPECT_EQ(decodedName(jsonFor(head + unit)), head) << escapeStreamName(unit) << " over " << over;
    }
    // The counterpart: with exactly the unit's size left free, it is kept and the text fills the
    // limit.
    const std::string head(room - size, 'n');
    EXPECT_EQ(jsonFor(head + unit).size(), kQZMaxMetadataJSON);
  }
}

TEST(Messages, FrameLayout) {
  const uint8_t pic[5] = {0, 0, 0, 1, 0x40};
  // Eight different bytes, so that any swap in the byte order of the timestamp shows.
  const uint64_t pts = 0x0102030405060708ull;
  for (bool key : {true, false}) {
    const std::vector<uint8_t> m = buildFrameMessage(pic, sizeof pic, key, pts);
    ASSERT_EQ(m.size(), 24u + sizeof pic);
    EXPECT_EQ(u32(m.data()), kQZMsgFrame);
    // The length counts all that follows the first 8 bytes: 16 more of head and the picture, here
    // 16 + 5 = 21.
    EXPECT_EQ(u32(m.data() + 4), sizeof pic + 16);
    const uint8_t ptsLE[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(m.data() + 8, ptsLE, 8), 0);
    EXPECT_EQ(m[16], key ? 1 : 0);
    // The seven bytes after the keyframe flag are zero, which brings the picture to offset 24.
    for (int i = 17; i < 24; ++i) EXPECT_EQ(m[i], 0) << i;
    EXPECT_EQ(memcmp(m.data() + 24, pic, sizeof pic), 0);
  }
  // A null picture of size 0 is accepted and gives the head alone, with a length of 16.
  const std::vector<uint8_t> empty = buildFrameMessage(nullptr, 0, false, 0);
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_EQ(u32(empty.data() + 4), 16u);
}

TEST(Messages, PictureTooLargeForLengthFieldIsNotFramed) {
  // Never read: the size alone rules it out.
  const uint8_t* bogus = reinterpret_cast<const uint8_t*>(uintptr_t(16));
  // 4294967295 - 15 + 16 is 4294967296, one more than 32 bits hold, and would wrap to a length of
  // 0. An empty vector is the refusal.
  EXPECT_TRUE(buildFrameMessage(bogus, size_t(UINT32_MAX) - 15, true, 0).empty());
}

// The names a stream can carry are the ones a receiver accepts, one for
// each colour space, so that a receiver can tell PQ from HLG.
TEST(Messages, EveryColorspaceNameIsOneAReceiverAccepts) {
  for (int cs = 0; cs < kQZColorspaceCount; ++cs) {
    const std::string json = buildMetadataJSON("n", 8, 8, 25.0, kQZColorspaces[cs].name);
    StreamMetadata meta;
    std::string why;
    EXPECT_TRUE(qzParseMetadataJson(reinterpret_cast<const uint8_t*>(json.data()), json.size(), meta,
                                    nullptr, &why))
        << why;
    EXPECT_EQ(meta.colorspace, kQZColorspaces[cs].name);
    // Comparing with the earlier names only still covers each pair once.
    for (int other = 0; other < cs; ++other) EXPECT_STRNE(kQZColorspaces[cs].name, kQZColorspaces[other].name);
  }
}
