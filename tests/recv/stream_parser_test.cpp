/*
 * Checks StreamParser by building streams in memory, feeding them in pieces and comparing the
 * events and errors that come out. The builders nest: nal() makes units, frame() wraps them in a
 * message, and hello() and metadata() wrap JSON. run() drives one parser over a stream and returns
 * an Outcome with the events and, after a failure, the error. Many tests repeat the same bytes
 * under different splits, because the result must not depend on how input arrives. The last test
 * covers the conversion to Annex B, which uses nal() but no parser.
 */
#include "tools/halvex-recv/stream_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Exactly 113 bytes, and tests depend on that: the hello around it takes 125 bytes and the
// metadata message 121. The order of the members matters too, since the parser rejects any other.
const std::string kEditBay =
    R"({"proto":1,"name":"Edit Bay","width":1920,"height":1080,"fps":25.000,"colorspace":"rec709","codec":"hevc-main10"})";

// Message headers are little-endian. Shifting instead of copying memory gives the same bytes on
// any host.
void putLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// NAL unit lengths are big-endian, unlike the message headers. For a short unit the value
// therefore sits in the last of the four bytes, which is why the bad cases patch p[3].
void putBe32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Twelve header bytes come before the JSON: magic at 0, version at 4, JSON length at 8. The
// expected error offsets of the hello cases follow from this layout.
Bytes hello(const std::string& json, uint32_t version = 1) {
  Bytes b = text("QZST");
  putLe32(b, version);
  putLe32(b, uint32_t(json.size()));
  append(b, text(json));
  return b;
}

// Type 2 and the JSON length make an 8-byte header, so 113 bytes of JSON give a 121-byte message.
Bytes metadata(const std::string& json) {
  Bytes b;
  putLe32(b, 2);
  putLe32(b, uint32_t(json.size()));
  append(b, text(json));
  return b;
}

// One length-prefixed NAL unit of the given type with `extra` body bytes.
Bytes nal(int type, size_t extra = 3) {
  // The length counts the two header bytes but not itself. With the default of 3 extra bytes it is
  // 5 and the whole unit takes 9 bytes, the 9 used in the offsets of the bad cases.
  Bytes b;
  putBe32(b, uint32_t(2 + extra));
  // The type lies above the lowest bit of the first header byte, so type 32 is written as 64. The
  // top bit stays 0 for types up to 63, as the parser demands.
  b.push_back(uint8_t(type << 1));
  b.push_back(1);  // layer 0, temporal id plus 1
  for (size_t i = 0; i < extra; ++i) b.push_back(uint8_t(0xa0 + i));
  return b;
}

// A keyframe must open with VPS, SPS and PPS (32, 33, 34) before its picture. The units take 9 +
// 14 + 8 + 46 = 77 bytes, so frame() makes a 101-byte message of them.
Bytes keyPayload() {
  Bytes p = nal(32);
  append(p, nal(33, 8));
  append(p, nal(34, 2));
  append(p, nal(19, 40));  // IDR_W_RADL
  return p;
}

// Offsets within the message: type 0, length 4, pts 8, keyframe flag 16, seven reserved bytes from
// 17, payload 24. The length covers the 16 bytes of fields after it as well as the payload, so 77
// payload bytes are announced as 93.
Bytes frame(uint64_t pts, uint8_t keyframe, const Bytes& payload) {
  Bytes b;
  putLe32(b, 1);
  putLe32(b, uint32_t(payload.size() + 16));
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(pts >> (8 * i)));
  b.push_back(keyframe);
  for (int i = 0; i < 7; ++i) b.push_back(0);
  append(b, payload);
  return b;
}

// The strings go in unescaped, so a caller can pass JSON escapes or broken text in the name. The
// rate is text as well, which keeps its exact spelling, such as "0.000", for the error cases.
std::string metaJson(const std::string& name, int w, int h, const std::string& fps, const std::string& cs) {
  return R"({"proto":1,"name":")" + name + R"(","width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) +
         R"(,"fps":)" + fps + R"(,"colorspace":")" + cs + R"(","codec":"hevc-main10"})";
}

// Holds its own copy of the payload, because the parser that delivered it is gone once run()
// returns.
struct Seen {
  StreamEventType type;
  uint64_t offset, size, pts;
  bool keyframe;
  Bytes payload;
  StreamMetadata meta;
};

// Events delivered before a failure stay in the list. The error is filled in only when failed is
// true.
struct Outcome {
  std::vector<Seen> events;
  bool failed = false;
  StreamError error;
};

// Feeds `stream` in chunks whose sizes come from `split`, then ends it.
template <typename Split>
Outcome run(const Bytes& stream, Split split, uint32_t cap = kQZRecvMaxMessage) {
  StreamParser p(cap);
  Outcome o;
  size_t at = 0;
  // Takes out all events that are ready, since one chunk can complete several messages. It returns
  // the status that ended the loop, which tells an error from a need for more input.
  auto drain = [&] {
    StreamEvent ev;
    StreamStatus s;
    while ((s = p.next(ev)) == StreamStatus::Event)
      o.events.push_back({ev.type, ev.offset, ev.size, ev.pts, ev.keyframe,
                          Bytes(ev.payload, ev.payload + ev.payloadSize), ev.meta});
    return s;
  };
  while (at < stream.size()) {
    // The last chunk is cut to what is left. A split must return at least 1, or the loop would
    // never advance.
    size_t n = std::min(split(), stream.size() - at);
    p.feed(stream.data() + at, n);
    at += n;
    if (drain() == StreamStatus::Error) break;
  }
  // After an error while feeding, finish() is not called, so the first error is the one reported.
  // Otherwise finish() decides whether the input ended in the middle of a message.
  if (!p.error().message.empty() || p.finish() == StreamStatus::Error) {
    o.failed = true;
    o.error = p.error();
  }
  return o;
}

// One chunk for everything, so the parser has to find every message boundary inside a single
// buffer.
Outcome whole(const Bytes& s) {
  return run(s, [&] { return s.size() ? s.size() : size_t(1); });
}
// Each header field and body arrives in pieces, so the parser has to stop and resume at every
// possible position.
Outcome byteByByte(const Bytes& s) {
  return run(s, [] { return size_t(1); });
}

// A stream of everything a receiver may legitimately see.
struct ValidStream {
  Bytes bytes;
  // Start offsets of the messages, recorded while building so that the expected values need no
  // hand count.
  size_t frame1, frame2, meta2, frame3;
};

// The messages start at 0, 125, 226, 292 and 415, and the stream ends at 516. The second metadata
// message changes size, rate and colorspace in mid-stream.
ValidStream validStream() {
  ValidStream v;
  v.bytes = hello(kEditBay);
  v.frame1 = v.bytes.size();
  append(v.bytes, frame(757000000123456ull, 1, keyPayload()));
  v.frame2 = v.bytes.size();
  Bytes p = nal(1, 20);
  append(p, nal(1, 10));
  append(v.bytes, frame(757000000163456ull, 0, p));
  v.meta2 = v.bytes.size();
  append(v.bytes, metadata(metaJson("Edit Bay", 1280, 720, "59.940", "rec2100pq")));
  v.frame3 = v.bytes.size();
  // The timestamp falls back to 0 here: the parser must pass it on and not insist on rising
  // values.
  append(v.bytes, frame(0, 1, keyPayload()));
  return v;
}

// The event count is asserted before any event is indexed, so a short list ends the check instead
// of reading past its end.
void expectValid(const ValidStream& v, const Outcome& o) {
  ASSERT_FALSE(o.failed) << "offset " << o.error.offset << ": " << o.error.message;
  ASSERT_EQ(o.events.size(), 5u);
  EXPECT_EQ(o.events[0].type, StreamEventType::Hello);
  EXPECT_EQ(o.events[0].offset, 0u);
  EXPECT_EQ(o.events[0].meta.name, "Edit Bay");
  EXPECT_EQ(o.events[1].type, StreamEventType::Frame);
  EXPECT_EQ(o.events[1].offset, v.frame1);
  EXPECT_EQ(o.events[1].pts, 757000000123456ull);
  EXPECT_TRUE(o.events[1].keyframe);
  EXPECT_EQ(o.events[1].payload, keyPayload());
  EXPECT_EQ(o.events[2].offset, v.frame2);
  EXPECT_FALSE(o.events[2].keyframe);
  // An event's size covers the whole message with its header: 24 + 26 + 16 = 66 bytes for this
  // frame of two units.
  EXPECT_EQ(o.events[2].size, v.meta2 - v.frame2);
  EXPECT_EQ(o.events[3].type, StreamEventType::Metadata);
  EXPECT_EQ(o.events[3].meta.width, 1280);
  EXPECT_EQ(o.events[3].meta.height, 720);
  EXPECT_DOUBLE_EQ(o.events[3].meta.fps, 59.94);
  EXPECT_EQ(o.events[3].meta.colorspace, "rec2100pq");
  EXPECT_EQ(o.events[4].offset, v.frame3);
  EXPECT_EQ(o.events[4].pts, 0u);
  EXPECT_EQ(o.events[4].offset + o.events[4].size, v.bytes.size());
}

TEST(StreamParser, ValidStreamInAnySplit) {
  ValidStream v = validStream();
  expectValid(v, whole(v.bytes));
  expectValid(v, byteByByte(v.bytes));
  // Chunks of 1 to 64 bytes cut the messages at irregular places. The trace names the seed, so a
  // failing split can be repeated.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> d(1, 64);
    SCOPED_TRACE(seed);
    expectValid(v, run(v.bytes, [&] { return d(rng); }));
  }
}

TEST(StreamParser, EditBayHello) {
  // These sizes guard the fixture itself. If the JSON were edited, the literal byte counts in
  // other tests, such as "124 of 125 bytes", would no longer fit.
  ASSERT_EQ(kEditBay.size(), 113u);
  Bytes h = hello(kEditBay);
  ASSERT_EQ(h.size(), 125u);
  ASSERT_EQ(metadata(kEditBay).size(), 121u);
  Outcome o = whole(h);
  ASSERT_FALSE(o.failed) << o.error.message;
  ASSERT_EQ(o.events.size(), 1u);
  const StreamMetadata& m = o.events[0].meta;
  EXPECT_EQ(o.events[0].type, StreamEventType::Hello);
  EXPECT_EQ(o.events[0].size, 125u);
  EXPECT_EQ(m.json, kEditBay);
  EXPECT_EQ(m.proto, 1);
  EXPECT_EQ(m.name, "Edit Bay");
  EXPECT_EQ(m.width, 1920);
  EXPECT_EQ(m.height, 1080);
  EXPECT_DOUBLE_EQ(m.fps, 25.0);
  EXPECT_EQ(m.colorspace, "rec709");
  EXPECT_EQ(m.codec, "hevc-main10");
}

// A receiver connected before the first publish never sees the magic.
TEST(StreamParser, MetadataFirstWithoutHello) {
  // The stream opens with a type 2 message where the magic would be, and its event is Metadata
  // rather than Hello.
  Bytes s = metadata(kEditBay);
  append(s, frame(5, 1, keyPayload()));
  Outcome o = byteByByte(s);
  ASSERT_FALSE(o.failed) << o.error.message;
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0].type, StreamEventType::Metadata);
  EXPECT_EQ(o.events[0].meta.name, "Edit Bay");
  EXPECT_EQ(o.events[1].type, StreamEventType::Frame);
}

TEST(StreamParser, MetadataJsonForms) {
  struct Case {
    const char* what;
    std::string json;
    std::string name;
    double fps;
  };
  const Case cases[] = {
      {"escaped quote and backslash", metaJson(R"(a\"b\\c)", 8, 8, "25.000", "rec709"), "a\"b\\c", 25.0},
      {"empty name", metaJson("", 8, 8, "25.000", "rec709"), "", 25.0},
      {"UTF-8 name", metaJson("Sch\xc3\xb6nschnitt \xe2\x9c\x82", 8, 8, "23.976", "rec2100hlg"),
       "Sch\xc3\xb6nschnitt \xe2\x9c\x82", 23.976},
      {"unicode escapes", metaJson(R"(\u00e9\ud83c\udfac\/)", 8, 8, "25.000", "rec709"), "\xc3\xa9\xf0\x9f\x8e\xac/",
       25.0},
      {"largest size", metaJson("x", 8192, 8192, "0.001", "rec709"), "x", 0.001},
      {"smallest size", metaJson("x", 1, 1, "240.000", "rec709"), "x", 240.0},
      {"JSON whitespace", " { \"proto\" : 1 ,\n\"name\":\"x\",\"width\":8,\"height\":8,\"fps\":2.5e1,"
                          "\"colorspace\":\"rec709\",\"codec\":\"hevc-main10\"}\r\n",
       "x", 25.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = whole(hello(c.json));
    ASSERT_FALSE(o.failed) << o.error.message;
    ASSERT_EQ(o.events.size(), 1u);
    EXPECT_EQ(o.events[0].meta.name, c.name);
    EXPECT_DOUBLE_EQ(o.events[0].meta.fps, c.fps);
  }
}

struct BadCase {
  const char* what;
  Bytes stream;
  // Absolute position in the whole stream, not within the message or the chunk.
  uint64_t offset;
  const char* message;  // expected part of the error text
};

// Each case breaks one rule in an otherwise good stream and says where the error must be reported.
// Length and field errors point at the field, truncation at the start of the cut message.
std::vector<BadCase> badCases() {
  std::vector<BadCase> cases;
  const Bytes h = hello(kEditBay);
  const uint64_t f = h.size();  // offset of the first frame
  auto after = [&](const Bytes& tail) {
    Bytes s = h;
    append(s, tail);
    return s;
  };
  // Puts the tail after a good keyframe, so that a frame in it may be a non-keyframe and its own
  // fault is the first one met.
  auto withKey = [&](const Bytes& tail) {
    Bytes s = after(frame(1, 1, keyPayload()));
    append(s, tail);
    return s;
  };
  // 125 + 101 = 226.
  const uint64_t f2 = f + frame(1, 1, keyPayload()).size();  // offset after the first frame

  // Hello and framing.
  cases.push_back({"bad magic", [&] { Bytes s = h; s[3] = 'X'; return s; }(), 0, "bad magic"});
  cases.push_back({"zero bytes", Bytes(16, 0), 0, "bad magic"});
  cases.push_back({"wrong version", hello(kEditBay, 2), 4, "protocol version 2"});
  // No body follows the length here or in the next cases: the header alone must be enough to
  // reject the message.
  cases.push_back({"hello JSON over 511", [] { Bytes s = text("QZST"); putLe32(s, 1); putLe32(s, 512); return s; }(), 8,
                   "exceeds the limit of 511"});
  cases.push_back({"metadata over 511", [&] { Bytes s = h; putLe32(s, 2); putLe32(s, 4000); return s; }(), f + 4,
                   "exceeds the limit of 511"});
  cases.push_back({"frame over the cap", [&] { Bytes s = h; putLe32(s, 1); putLe32(s, 0xfffffff0u); return s; }(),
                   f + 4, "exceeds the cap"});
  cases.push_back({"frame length below 16", [&] {
                     Bytes s = h;
                     putLe32(s, 1);
                     putLe32(s, 15);
                     return s;
                   }(),
                   f + 4, "below the 16 bytes"});
  cases.push_back({"unknown type", withKey([] { Bytes s; putLe32(s, 3); putLe32(s, 0); return s; }()), f2,
                   "unknown message type 3"});
  cases.push_back({"type zero", withKey(Bytes(8, 0)), f2, "unknown message type 0"});
  cases.push_back({"second hello", withKey(h), f2, "second hello"});
  cases.push_back({"frame before metadata", frame(1, 1, keyPayload()), 0, "frame message before any"});

  // Frame fields.
  cases.push_back({"reserved byte set", after([] { Bytes s = frame(1, 1, keyPayload()); s[20] = 4; return s; }()),
                   f + 20, "reserved byte 20 is 0x04"});
  cases.push_back({"keyframe byte 2", after(frame(1, 2, keyPayload())), f + 16, "keyframe byte is 2"});
  cases.push_back({"first frame not a keyframe", after(frame(1, 0, nal(1))), f + 16, "not a keyframe"});
  // The offset points at the unit's header byte: 24 bytes of frame header plus 4 of length prefix.
  cases.push_back({"keyframe without parameter sets", after(frame(1, 1, nal(19))), f + 28, "expected 32 (VPS)"});
  cases.push_back({"keyframe with sets out of order", after([] {
                     Bytes p = nal(32);
                     append(p, nal(34));
                     append(p, nal(33));
                     append(p, nal(19));
                     return frame(1, 1, p);
                   }()),
                   f + 24 + 9 + 4, "NAL unit 2 has type 34, expected 33 (SPS)"});
  // There is no offending unit to point at, so the error lies at the end of the payload, after two
  // units of 9 bytes.
  cases.push_back({"keyframe of VPS and SPS only", after([] {
                     Bytes p = nal(32);
                     append(p, nal(33));
                     return frame(1, 1, p);
                   }()),
                   f + 24 + 18, "only 2 NAL units"});
  cases.push_back({"empty payload", withKey(frame(1, 0, {})), f2 + 24, "no NAL unit"});
  cases.push_back({"NAL length overruns the payload", withKey([] {
                     Bytes p = nal(1);
                     p[3] = 9;  // 5 bytes follow
                     return frame(1, 0, p);
                   }()),
                   f2 + 24, "length 9 overruns the payload (5 bytes left)"});
  // The next message is long enough to supply the 200 bytes, so the check must use the end of this
  // payload and not the end of the buffered data.
  cases.push_back({"NAL length overruns into the next message", withKey([] {
                     Bytes p = nal(1);
                     append(p, nal(1));
                     p[9 + 3] = 200;
                     Bytes s = frame(1, 0, p);
                     append(s, frame(2, 0, nal(1, 400)));
                     return s;
                   }()),
                   f2 + 24 + 9, "NAL unit 2: length 200 overruns"});
  cases.push_back({"NAL shorter than its header", withKey([] {
                     Bytes p;
                     putBe32(p, 1);
                     p.push_back(2);
                     return frame(1, 0, p);
                   }()),
                   f2 + 24, "length 1 is shorter than a NAL header"});
  // Three zero bytes remain after the first unit, too few for a length prefix, so the error lies
  // where that prefix starts.
  cases.push_back({"NAL length field cut", withKey([] {
                     Bytes p = nal(1);
                     p.insert(p.end(), {0, 0, 0});
                     return frame(1, 0, p);
                   }()),
                   f2 + 24 + 9, "only 3 bytes left for its 4-byte length"});
  cases.push_back({"forbidden zero bit", withKey([] {
                     Bytes p = nal(1);
                     p[4] |= 0x80;
                     return frame(1, 0, p);
                   }()),
                   f2 + 28, "forbidden_zero_bit"});

  // Metadata JSON (hello at offset 0: the JSON starts at 12). The error lies
  // at the first occurrence of `at` in the text, or at its end when empty.
  auto badJson = [&](const char* what, const std::string& json, const std::string& at, const char* msg) {
    // The text in `at` must occur in the JSON, and its first occurrence must be the faulty one. If
    // it were absent, find() would return npos and the expected offset would be meaningless.
    size_t pos = at.empty() ? json.size() : json.find(at);
    cases.push_back({what, hello(json), 12 + pos, msg});
  };
  const std::string ok = metaJson("a", 8, 8, "25.000", "rec709");
  // Changes the first match only, so ":8," alters the width and leaves the height as it was. The
  // text must be present, or replace() throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string j = ok;
    return j.replace(j.find(from), from.size(), to);
  };
  badJson("not JSON", "hello", "h", "expected '{'");
  badJson("empty JSON", "", "", "empty metadata JSON");
  badJson("unterminated string", R"({"proto":1,"name":"Edit)", "", "ends inside a string");
  badJson("trailing bytes", kEditBay + "x", "x", "bytes after the end");
  badJson("missing member", replaced(R"(,"codec":"hevc-main10")", ""), "}", "member \"codec\" is missing");
  // The first "height" now stands where the width belongs, so that is where the error is expected.
  badJson("misordered members", replaced(R"("width":8,"height":8)", R"("height":8,"width":8)"), "\"height\"",
          "expected member \"width\" in position 3, found \"height\"");
  badJson("extra member", replaced("}", R"(,"x":1})"), ",\"x\"", "unexpected member after \"codec\"");
  badJson("proto 2", replaced(":1,", ":2,"), "2", "\"proto\" must be 1, got 2");
  badJson("width zero", replaced("\"width\":8", "\"width\":0"), "0", "\"width\" must be an integer");
  badJson("height negative", replaced("\"height\":8", "\"height\":-5"), "-5", "\"height\" must be an integer");
  badJson("width too big", replaced(":8,", ":2147483648,"), "2147483648", "\"width\" must be an integer");
  // Beyond what the encoder sends.
  badJson("width INT_MAX", replaced(":8,", ":2147483647,"), "2147483647", "\"width\" must be an integer from 1 to 8192");
  badJson("height INT_MAX", replaced("\"height\":8", "\"height\":2147483647"), "2147483647",
          "\"height\" must be an integer from 1 to 8192, got 2147483647");
  badJson("width 8193", replaced(":8,", ":8193,"), "8193", "\"width\" must be an integer from 1 to 8192");
  badJson("height 8193", replaced("\"height\":8", "\"height\":8193"), "8193", "\"height\" must be an integer");
  badJson("fps zero", replaced("25.000", "0.000"), "0.000", "\"fps\" must be above 0, got 0.000");
  badJson("fps negative", replaced("25.000", "-25"), "-25", "\"fps\" must be above 0, got -25");
  badJson("fps negative zero", replaced("25.000", "-0.0"), "-0.0", "\"fps\" must be above 0");
  badJson("width fractional", replaced(":8,", ":8.5,"), "8.5", "\"width\" must be an integer");
  badJson("width as a string", replaced(":8,", ":\"8\","), "\"8\"", "\"width\" must be a number");
  badJson("fps not a number", replaced("25.000", "null"), "null", "neither a string nor a number");
  badJson("bad colorspace", replaced("rec709", "srgb"), "\"srgb", "must be rec709, rec2100pq or rec2100hlg");
  badJson("bad codec", replaced("hevc-main10", "h264"), "\"h264", "\"codec\" must be \"hevc-main10\"");
  badJson("raw control byte", replaced("\"a\"", "\"a\tb\""), "\t", "unescaped control byte 0x09");
  badJson("invalid UTF-8", replaced("\"a\"", "\"a\xc3(\""), "(", "invalid UTF-8 continuation");
  badJson("bad escape", replaced("\"a\"", "\"a\\x\""), "\\", "invalid escape");
  badJson("lone surrogate", replaced("\"a\"", "\"\\udc00\""), "\\", "lone low surrogate");
  // The error lies on the digit after the leading zero, hence the search for "25.000" within
  // "025.000".
  badJson("leading zero", replaced("25.000", "025.000"), "25.000", "malformed number: leading zero");
  // The opening takes 19 bytes and the name 480, so the cut at 511 falls right after the width
  // member. The message must name the limit as the cause, not just a missing member.
  badJson("JSON cut at 511 bytes", metaJson(std::string(480, 'n'), 8, 8, "25.000", "rec709").substr(0, 511), "",
          "cut at the sender's limit");
  {
    Bytes s = h;
    append(s, metadata(R"({"proto":1})"));
    // The JSON begins after the 8-byte message header, and its closing brace is at index 10, where
    // the next member was expected.
    cases.push_back({"bad metadata message JSON", s, f + 8 + 10, "metadata message: JSON: member \"name\" is missing"});
  }

  // Truncation at the end of input.
  cases.push_back({"truncated hello header", Bytes(h.begin(), h.begin() + 7), 0, "ended inside the hello header"});
  cases.push_back({"truncated hello", Bytes(h.begin(), h.end() - 1), 0, "ended inside the hello (124 of 125 bytes)"});
  // Five bytes are a full type and only the first byte of the length.
  cases.push_back({"truncated frame header", after(Bytes{1, 0, 0, 0, 9}), f, "inside a frame message header"});
  {
    Bytes s = after(frame(1, 1, keyPayload()));
    s.resize(s.size() - 10);
    cases.push_back({"truncated frame", s, f, "ended inside a frame message"});
  }
  {
    Bytes m = metadata(kEditBay);
    m.resize(m.size() - 50);
    cases.push_back({"truncated metadata", withKey(m), f2, "ended inside a metadata message (71 of 121 bytes)"});
  }
  cases.push_back({"stray bytes", withKey(Bytes{2, 0}), f2, "ended inside a message header (2 bytes)"});
  return cases;
}

TEST(StreamParser, MalformedInputIsReportedWithItsOffset) {
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.what);
    // Both extremes must give the same offset and message, so an error cannot depend on how much
    // was buffered when it was found.
    for (bool split : {false, true}) {
      Outcome o = split ? byteByByte(c.stream) : whole(c.stream);
      ASSERT_TRUE(o.failed) << (split ? "byte by byte" : "in one piece");
      EXPECT_EQ(o.error.offset, c.offset) << o.error.message;
      EXPECT_NE(o.error.message.find(c.message), std::string::npos) << o.error.message;
    }
  }
}

TEST(StreamParser, MessagesBeforeAnErrorAreDelivered) {
  Bytes s = hello(kEditBay);
  append(s, frame(1, 1, keyPayload()));
  // The keyframe byte 3 is the only fault. The hello and the first frame arrive in the same chunk
  // and must still come out first.
  append(s, frame(2, 3, nal(1)));
  Outcome o = whole(s);
  ASSERT_TRUE(o.failed);
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[1].type, StreamEventType::Frame);
}

TEST(StreamParser, ErrorIsSticky) {
  StreamParser p;
  Bytes bad = text("XXXXXXXXXXXX");
  p.feed(bad.data(), bad.size());
  StreamEvent ev;
  ASSERT_EQ(p.next(ev), StreamStatus::Error);
  // A valid hello after the error must not revive the parser, and the first error's offset stays
  // in place.
  Bytes good = hello(kEditBay);
  p.feed(good.data(), good.size());
  EXPECT_EQ(p.next(ev), StreamStatus::Error);
  EXPECT_EQ(p.finish(), StreamStatus::Error);
  EXPECT_EQ(p.error().offset, 0u);
}

// A header announcing a large body holds nothing but what actually arrived.
TEST(StreamParser, AnnouncedLengthIsNotPreallocated) {
  StreamParser p;
  Bytes s = hello(kEditBay);
  putLe32(s, 1);
  // 60 MiB is within the default cap, so the parser waits for more and reports no error yet.
  putLe32(s, 60u * 1024 * 1024);
  p.feed(s.data(), s.size());
  StreamEvent ev;
  ASSERT_EQ(p.next(ev), StreamStatus::Event);
  EXPECT_EQ(p.next(ev), StreamStatus::NeedMore);
  // Only the 8 header bytes are held, and consumed() stops at the end of the hello. The total in
  // the message below is 62914560 + 8.
  EXPECT_EQ(p.pending(), 8u);
  EXPECT_EQ(p.consumed(), 125u);
  EXPECT_EQ(p.finish(), StreamStatus::Error);
  EXPECT_NE(p.error().message.find("8 of 62914568 bytes"), std::string::npos) << p.error().message;
}

TEST(StreamParser, CapIsConfigurable) {
  Bytes s = hello(kEditBay);
  append(s, frame(1, 1, keyPayload()));
  // The cap applies to the announced length, fields included, and is inclusive: 16 + 77 = 93
  // passes and 92 fails. The hello's 113 bytes of JSON exceed both values and still pass, so the
  // cap does not apply to it.
  EXPECT_FALSE(run(s, [] { return size_t(7); }, 16 + uint32_t(keyPayload().size())).failed);
  Outcome o = run(s, [] { return size_t(7); }, 15 + uint32_t(keyPayload().size()));
  ASSERT_TRUE(o.failed);
  EXPECT_NE(o.error.message.find("exceeds the cap"), std::string::npos);
}

// Corrupted streams: whatever the verdict, it must not depend on how the
// bytes were split.
TEST(StreamParser, VerdictIndependentOfSplitOnCorruptedStreams) {
  const Bytes base = validStream().bytes;
  std::mt19937 rng(12345);
  for (int round = 0; round < 1500; ++round) {
    Bytes s = base;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // At most four bytes are removed from 516, so the stream never becomes empty and the modulo
      // is valid.
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = uint8_t(rng()); break;
        case 1: s.erase(s.begin() + at); break;
        case 2: s.insert(s.begin() + at, uint8_t(rng())); break;
      }
    }
    // One piece is the reference for the random split. The number of events is compared too, so
    // both must deliver the same count of messages before stopping.
    Outcome a = whole(s);
    std::uniform_int_distribution<size_t> d(1, 9);
    Outcome b = run(s, [&] { return d(rng); });
    ASSERT_EQ(a.failed, b.failed) << "round " << round;
    ASSERT_EQ(a.events.size(), b.events.size()) << "round " << round;
    ASSERT_EQ(a.error.offset, b.error.offset) << "round " << round;
    ASSERT_EQ(a.error.message, b.error.message) << "round " << round;
  }
}

TEST(AnnexB, StartCodeBeforeEachNalUnit) {
  Bytes payload = nal(32, 1);
  append(payload, nal(1, 0));
  std::string out;
  EXPECT_EQ(qzAppendAnnexB(payload.data(), payload.size(), out), 2u);
  // Each 4-byte length is replaced by a start code of the same size, giving 4 + 3 + 4 + 2 = 13
  // bytes. The return value 2 counts the units, not the bytes.
  const uint8_t expect[] = {0, 0, 0, 1, 64, 1, 0xa0, 0, 0, 0, 1, 2, 1};
  // The size is passed explicitly because the data starts with zero bytes, which would end a C
  // string at once.
  EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(expect), sizeof expect));
}

}  // namespace
