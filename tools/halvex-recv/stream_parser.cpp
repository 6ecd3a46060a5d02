/*
 * Cuts a byte stream into hello, metadata and frame messages and checks each in full before
 * handing it out as an event. feed() appends to one buffer; next() starts at the first unconsumed
 * byte, refuses a bad header at once, waits until the whole message is buffered, then passes the
 * body to the JSON reader or the frame check. Two flags carry the order rules: a hello or metadata
 * message comes first, and the first frame is a keyframe. The first violation is kept with its
 * offset and ends parsing. Frame payloads point into the buffer until the next feed().
 */
#include "tools/halvex-recv/stream_parser.h"

#include <charconv>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Read as a little-endian type these bytes give 0x54535a51, which is neither 1 nor 2, so the first
// four bytes are enough to tell a hello from a framed message.
constexpr uint8_t kMagic[4] = {'Q', 'Z', 'S', 'T'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMsgFrame = 1;
constexpr uint32_t kMsgMetadata = 2;
// Magic, version and JSON length, 4 bytes each; the framed header below is type and body length.
// The numbers in both are little-endian, unlike the NAL lengths in a frame payload.
constexpr size_t kHelloHeader = 12;
constexpr size_t kFramedHeader = 8;
constexpr size_t kFrameFixed = 16;  // pts, keyframe, reserved

}  // namespace

// Built from shifts, so it gives the same value on any host and needs no alignment: 01 02 00 00
// reads as 513. The caller makes sure that four bytes are there.
static uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

static uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A message longer than 511 characters is cut, not overrun; that can happen when an error quotes a
// long number literal.
static std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Printable rendering of untrusted text for error messages.
static std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s.substr(0, 40)) {
    if (c < 0x20 || c == 0x7f)
      out += format("\\x%02x", c);
    else
      out += char(c);
  }
  out += s.size() > 40 ? "...\"" : "\"";
  return out;
}

// ---- metadata JSON ---------------------------------------------------------

namespace {

// One member's value. A string fills text; a number fills text, number and integral, so that a
// check can use the literal where the double would hide how it was written.
struct JsonValue {
  bool isString = false;
  std::string text;  // unescaped string, or the number's literal
  double number = 0;
  // True when the literal has no fraction and no exponent: 30 is integral, 30.0 and 3e1 are not.
  bool integral = false;
};

// A cursor over s[0..n) that borrows the bytes. The reading methods move i past what they took and
// return false after fail(); the caller must then stop, since a second fail() would replace the
// first position and message. i stays within 0..n, which keeps the n - i subtractions from
// wrapping.
struct JsonReader {
  const uint8_t* s;
  size_t n;
  size_t i = 0;
  size_t errPos = 0;
  std::string err;

  bool fail(size_t at, std::string msg) {
    errPos = at;
    err = std::move(msg);
    return false;
  }
  void skipSpace() {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool expect(char c, const char* what) {
    skipSpace();
    if (i >= n) return fail(i, format("JSON ends where %s was expected", what));
    if (s[i] != uint8_t(c)) return fail(i, format("expected %s, found '%c'", what, printable(s[i])));
    ++i;
    return true;
  }
  static char printable(uint8_t c) { return c >= 0x20 && c < 0x7f ? char(c) : '?'; }

  // Expects a real code point: string() has joined or refused surrogates before the call. U+20AC
  // takes the three-byte branch and becomes e2 82 ac.
  static void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xc0 | cp >> 6);
      out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += char(0xe0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    } else {
      out += char(0xf0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3f));
      out += char(0x80 | (cp >> 6 & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    }
  }

  bool hex4(uint32_t& v) {
    if (n - i < 4) return fail(i, "JSON ends inside a \\u escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      uint8_t c = s[i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return fail(i + k, "bad hex digit in \\u escape");
    }
    i += 4;
    return true;
  }

  // One UTF-8 sequence starting at s[i] (a byte >= 0x80); strict (no
  // overlongs, no surrogates, nothing above U+10FFFF).
  bool utf8(std::string& out) {
    size_t start = i;
    uint8_t c = s[i];
    int more;
    uint32_t cp, min;
    // The lead byte gives the length, the first bits and the smallest value that needs that
    // length. c0 and c1 could start only overlong forms and f5 and up only values past the Unicode
    // range, so they fall through to the error.
    if (c >= 0xc2 && c <= 0xdf) { more = 1; cp = c & 0x1f; min = 0x80; }
    else if (c >= 0xe0 && c <= 0xef) { more = 2; cp = c & 0x0f; min = 0x800; }
    else if (c >= 0xf0 && c <= 0xf4) { more = 3; cp = c & 0x07; min = 0x10000; }
    else return fail(i, format("invalid UTF-8 byte 0x%02x", c));
    if (n - i - 1 < size_t(more)) return fail(i, "JSON ends inside a UTF-8 sequence");
    for (int k = 1; k <= more; ++k) {
      uint8_t d = s[i + k];
      if ((d & 0xc0) != 0x80) return fail(i + k, format("invalid UTF-8 continuation byte 0x%02x", d));
      cp = cp << 6 | (d & 0x3f);
    }
    // Catches what the lead byte lets through: e0 80 af decodes to 0x2f, below 0x800; ed a0 80 to
    // the surrogate 0xd800; f4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return fail(start, "invalid UTF-8 sequence");
    out.append(reinterpret_cast<const char*>(s + i), more + 1);
    i += more + 1;
    return true;
  }

  bool string(std::string& out) {
    skipSpace();
    if (i >= n) return fail(i, "JSON ends where a string was expected");
    if (s[i] != '"') return fail(i, format("expected a string, found '%c'", printable(s[i])));
    ++i;
    out.clear();
    for (;;) {
      if (i >= n) return fail(i, "JSON ends inside a string");
      uint8_t c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return fail(i, format("unescaped control byte 0x%02x in a string", c));
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += char(c);
        ++i;
        continue;
      }
      // Surrogate and unknown-escape errors point back at this backslash, since i has moved on by
      // the time they are found.
      size_t escAt = i;
      if (++i >= n) return fail(i, "JSON ends inside an escape");
      c = s[i++];
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail(escAt, "lone low surrogate in \\u escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t lo;
            if (n - i < 2 || s[i] != '\\' || s[i + 1] != 'u')
              return fail(escAt, "high surrogate without a following low surrogate");
            i += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xdc00 || lo > 0xdfff) return fail(escAt, "high surrogate without a following low surrogate");
            // Each half carries 10 bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          putUtf8(out, cp);
          break;
        }
        default:
          return fail(escAt, format("invalid escape '\\%c'", printable(c)));
      }
    }
  }

  static bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

  // Walks the JSON grammar first and converts afterwards, because from_chars alone would stop
  // quietly at the first byte it does not know and take forms such as 1. that JSON forbids. For
  // -12.5e3 the literal is kept as text, number is -12500 and integral is false.
  bool number(JsonValue& v) {
    size_t start = i;
    if (i < n && s[i] == '-') ++i;
    if (i >= n || !digit(s[i])) return fail(i, "malformed number");
    if (s[i] == '0') {
      // Told before any check of the value, which would read it as 0.
      if (++i < n && digit(s[i])) return fail(i, "malformed number: leading zero");
    } else {
      while (i < n && digit(s[i])) ++i;
    }
    v.integral = true;
    if (i < n && s[i] == '.') {
      v.integral = false;
      ++i;
      if (i >= n || !digit(s[i])) return fail(i, "malformed number: no digit after the decimal point");
      while (i < n && digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      v.integral = false;
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= n || !digit(s[i])) return fail(i, "malformed number: no digit in the exponent");
      while (i < n && digit(s[i])) ++i;
    }
    v.text.assign(reinterpret_cast<const char*>(s + start), i - start);
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), v.number);
    if (r.ec != std::errc() || !std::isfinite(v.number)) return fail(start, "number out of range");
    return true;
  }

  // The first byte picks the reader, so true, false, null, objects and arrays are refused here.
  // key serves the error text only.
  bool value(JsonValue& v, const std::string& key) {
    skipSpace();
    if (i >= n) return fail(i, format("JSON ends where the value of \"%s\" was expected", key.c_str()));
    if (s[i] == '"') {
      v.isString = true;
      return string(v.text);
    }
    if (s[i] == '-' || digit(s[i])) {
      v.isString = false;
      return number(v);
    }
    return fail(i, format("value of \"%s\" is neither a string nor a number", key.c_str()));
  }
};

struct MemberRule {
  const char* key;
  bool isString;
};

// The required members in their required order. The index is also the case number in
// qzParseMetadataJson(), so a change here needs the same change in that switch.
constexpr MemberRule kMembers[] = {
    {"proto", false}, {"name", true},        {"width", false}, {"height", false},
    {"fps", false},   {"colorspace", true}, {"codec", true},
};

}  // namespace

// Works on the literal, so 1920 passes while 1920.0 and 1.92e3 do not, and a number too long for
// long long is refused by from_chars. out is untouched on failure.
static bool sideLength(const JsonValue& v, int& out) {
  if (!v.integral || v.text[0] == '-') return false;
  long long x = 0;
  auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
  if (r.ec != std::errc() || x < 1 || x > kQZRecvMaxSide) return false;
  out = int(x);
  return true;
}

// Reads one flat object, member by member, in the order of kMembers: key, colon, value, then type
// and range. A failure leaves out with the raw text and the members accepted before it; errPos and
// err may be null.
bool qzParseMetadataJson(const uint8_t* json, size_t size, StreamMetadata& out, size_t* errPos,
                         std::string* err) {
  JsonReader r{json, size, 0, 0, {}};
  auto failed = [&]() {
    if (errPos) *errPos = r.errPos;
    if (err) {
      *err = r.err;
      if (size == kQZRecvMaxJson) *err += " (the text is 511 bytes long: cut at the sender's limit)";
    }
    return false;
  };
  out = StreamMetadata();
  out.json.assign(reinterpret_cast<const char*>(json), size);
  if (size == 0) {
    r.fail(0, "empty metadata JSON");
    return failed();
  }
  if (!r.expect('{', "'{'")) return failed();
  constexpr size_t kCount = sizeof kMembers / sizeof kMembers[0];
  for (size_t m = 0; m < kCount; ++m) {
    r.skipSpace();
    // Names the missing member when the object closes early: {} reports proto, {"proto":1} reports
    // name. Without this test the error would be about a comma or a string.
    if (r.i < r.n && r.s[r.i] == '}') {
      r.fail(r.i, format("member \"%s\" is missing", kMembers[m].key));
      return failed();
    }
    if (m > 0 && !r.expect(',', "',' or '}'")) return failed();
    r.skipSpace();
    size_t keyAt = r.i;
    std::string key;
    if (!r.string(key)) return failed();
    if (key != kMembers[m].key) {
      r.fail(keyAt, format("expected member \"%s\" in position %zu, found %s", kMembers[m].key, m + 1,
                           quoted(key).c_str()));
      return failed();
    }
    if (!r.expect(':', "':'")) return failed();
    r.skipSpace();
    size_t valueAt = r.i;
    JsonValue v;
    if (!r.value(v, key)) return failed();
    // Comes before the switch, whose cases read text or number without asking which kind they got.
    if (v.isString != kMembers[m].isString) {
      r.fail(valueAt, format("member \"%s\" must be a %s", key.c_str(), kMembers[m].isString ? "string" : "number"));
      return failed();
    }
    switch (m) {
      case 0:
        // Compares the literal, so 1.0 and 1e0 are refused although they equal 1.
        if (!v.integral || v.text != "1") {
          r.fail(valueAt, format("member \"proto\" must be 1, got %s", v.text.c_str()));
          return failed();
        }
        out.proto = 1;
        break;
      case 1:
        out.name = v.text;
        break;
      case 2:
      case 3:
        if (!sideLength(v, m == 2 ? out.width : out.height)) {
          r.fail(valueAt, format("member \"%s\" must be an integer from 1 to %d, got %s", key.c_str(),
                                 kQZRecvMaxSide, v.text.c_str()));
          return failed();
        }
        break;
      case 4:
        if (!(v.number > 0)) {
          r.fail(valueAt, format("member \"fps\" must be above 0, got %s", v.text.c_str()));
          return failed();
        }
        out.fps = v.number;
        break;
      case 5:
        if (v.text != "rec709" && v.text != "rec2100pq" && v.text != "rec2100hlg") {
          r.fail(valueAt, format("member \"colorspace\" must be rec709, rec2100pq or rec2100hlg, got %s",
                                 quoted(v.text).c_str()));
          return failed();
        }
        out.colorspace = v.text;
        break;
      case 6:
        if (v.text != "hevc-main10") {
          r.fail(valueAt, format("member \"codec\" must be \"hevc-main10\", got %s", quoted(v.text).c_str()));
          return failed();
        }
        out.codec = v.text;
        break;
    }
  }
  r.skipSpace();
  if (r.i < r.n && r.s[r.i] == ',') {
    r.fail(r.i, "unexpected member after \"codec\"");
    return failed();
  }
  if (!r.expect('}', "'}'")) return failed();
  r.skipSpace();
  // Only white space may follow, so a terminating zero byte counted in the size is an error too.
  if (r.i != r.n) {
    r.fail(r.i, "bytes after the end of the JSON object");
    return failed();
  }
  return true;
}

// ---- payload -------------------------------------------------------------

size_t qzAppendAnnexB(const uint8_t* payload, size_t size, std::string& out) {
  static const char kStart[4] = {0, 0, 0, 1};
  size_t q = 0, count = 0;
  // Each 4-byte length is replaced by a start code of the same size: 00 00 00 02 40 01 becomes 00
  // 00 00 01 40 01. q stays within size, so the subtractions cannot wrap; a length that overruns
  // ends the loop, and the units before it stay in out.
  while (size - q >= 4) {
    size_t len = be32(payload + q);
    if (len > size - q - 4) break;
    out.append(kStart, 4);
    out.append(reinterpret_cast<const char*>(payload + q + 4), len);
    q += 4 + len;
    ++count;
  }
  return count;
}

// ---- stream ----------------------------------------------------------------

struct StreamParserImpl {
  uint32_t maxMessage;
  std::vector<uint8_t> buf;
  size_t pos = 0;     // first unconsumed byte in buf
  uint64_t base = 0;  // stream offset of buf[0]
  bool started = false;
  bool sawFrame = false;
  bool failed = false;
  StreamError error;

  // pos stays where it is, so consumed() still ends before the bad message.
  StreamStatus fail(uint64_t at, std::string msg) {
    failed = true;
    error.offset = at;
    error.message = std::move(msg);
    return StreamStatus::Error;
  }

  // Checks the frame body: fixed fields, then the NAL walk.
  StreamStatus checkFrame(const uint8_t* p, uint64_t off, uint32_t length, StreamEvent& ev) {
    const uint8_t* body = p + kFramedHeader;
    // The body starts after the 8-byte header: pts fills body[0..7], so this flag is byte 16 of
    // the message and the reserved bytes are 17 to 23.
    uint8_t kf = body[8];
    if (kf > 1) return fail(off + 16, format("frame message: keyframe byte is %u, must be 0 or 1", kf));
    for (int k = 0; k < 7; ++k)
      if (body[9 + k] != 0)
        return fail(off + 17 + k, format("frame message: reserved byte %d is 0x%02x, must be 0", 17 + k, body[9 + k]));
    if (!sawFrame && kf == 0) return fail(off + 16, "first frame message is not a keyframe");
    const uint8_t* pl = body + kFrameFixed;
    // next() has refused a length below 16, so this cannot wrap.
    size_t size = length - kFrameFixed;
    uint64_t plOff = off + kFramedHeader + kFrameFixed;
    size_t q = 0, count = 0;
    // Each round takes one length and its unit, and tests the bytes left before it reads or
    // subtracts. Lengths of 2 and up guarantee that pl[q + 4] exists and that q moves on.
    while (q < size) {
      if (size - q < 4)
        return fail(plOff + q, format("frame payload: NAL unit %zu: only %zu bytes left for its 4-byte length",
                                      count + 1, size - q));
      uint32_t len = be32(pl + q);
      if (len < 2)
        return fail(plOff + q, format("frame payload: NAL unit %zu: length %u is shorter than a NAL header",
                                      count + 1, len));
      if (len > size - q - 4)
        return fail(plOff + q, format("frame payload: NAL unit %zu: length %u overruns the payload (%zu bytes left)",
                                      count + 1, len, size - q - 4));
      uint8_t h0 = pl[q + 4];
      if (h0 & 0x80)
        return fail(plOff + q + 4, format("frame payload: NAL unit %zu: forbidden_zero_bit is set", count + 1));
      // The type sits above the lowest bit of the header byte, so 0x40, 0x42 and 0x44 give 32, 33
      // and 34. The three must be the first units and in this order; another unit ahead of them
      // fails the keyframe.
      if (kf && count < 3) {
        static const int kParamSets[3] = {32, 33, 34};
        static const char* kNames[3] = {"VPS", "SPS", "PPS"};
        if (qzNalType(h0) != kParamSets[count])
          return fail(plOff + q + 4, format("keyframe: NAL unit %zu has type %d, expected %d (%s); keyframes begin "
                                            "with VPS, SPS, PPS",
                                            count + 1, qzNalType(h0), kParamSets[count], kNames[count]));
      }
      q += 4 + size_t(len);
      ++count;
    }
    if (count == 0) return fail(plOff, "frame payload holds no NAL unit");
    if (kf && count < 3)
      return fail(plOff + size, format("keyframe: only %zu NAL units; keyframes begin with VPS, SPS, PPS", count));
    ev.type = StreamEventType::Frame;
    ev.pts = le64(body);
    ev.keyframe = kf == 1;
    ev.payload = pl;
    ev.payloadSize = size;
    ev.nalCount = count;
    sawFrame = true;
    return StreamStatus::Event;
  }

  // Serves both carriers of metadata. p and off name the same byte, the first of the JSON, so off
  // + at is the stream offset of the problem.
  StreamStatus json(const uint8_t* p, uint64_t off, size_t len, StreamEventType type, StreamEvent& ev) {
    size_t at = 0;
    std::string why;
    if (!qzParseMetadataJson(p, len, ev.meta, &at, &why))
      return fail(off + at, (type == StreamEventType::Hello ? "hello: metadata JSON: " : "metadata message: JSON: ") + why);
    ev.type = type;
    return StreamStatus::Event;
  }

  // Tries to take one message. NeedMore changes nothing in the parser, so the next call starts
  // again at the same header. Length limits are tested as soon as the header is in, which keeps an
  // oversized message from being waited for.
  StreamStatus next(StreamEvent& ev) {
    if (failed) return StreamStatus::Error;
    const uint8_t* p = buf.data() + pos;
    size_t avail = buf.size() - pos;
    uint64_t off = base + pos;
    if (avail < 4) return StreamStatus::NeedMore;
    ev = StreamEvent();
    ev.offset = off;
    size_t total;
    if (!started && std::memcmp(p, kMagic, 4) == 0) {
      if (avail < kHelloHeader) return StreamStatus::NeedMore;
      uint32_t version = le32(p + 4);
      if (version != kVersion) return fail(off + 4, format("hello: protocol version %u, expected 1", version));
      uint32_t len = le32(p + 8);
      if (len > kQZRecvMaxJson)
        return fail(off + 8, format("hello: JSON length %u exceeds the limit of 511 bytes", len));
      total = kHelloHeader + len;
      if (avail < total) return StreamStatus::NeedMore;
      StreamStatus s = json(p + kHelloHeader, off + kHelloHeader, len, StreamEventType::Hello, ev);
      if (s != StreamStatus::Event) return s;
    } else {
      uint32_t type = le32(p);
      // A stream may also open with a framed metadata message and no hello.
      if (!started && type != kMsgMetadata) {
        if (type == kMsgFrame) return fail(off, "frame message before any hello or metadata message");
        return fail(off, format("bad magic: expected \"QZST\" or a metadata message, got bytes %02x %02x %02x %02x",
                                p[0], p[1], p[2], p[3]));
      }
      if (std::memcmp(p, kMagic, 4) == 0) return fail(off, "unexpected second hello (magic \"QZST\") after the first message");
      if (type != kMsgFrame && type != kMsgMetadata)
        return fail(off, format("unknown message type %u (bytes %02x %02x %02x %02x)", type, p[0], p[1], p[2], p[3]));
      if (avail < kFramedHeader) return StreamStatus::NeedMore;
      uint32_t len = le32(p + 4);
      if (type == kMsgMetadata && len > kQZRecvMaxJson)
        return fail(off + 4, format("metadata message: length %u exceeds the limit of 511 bytes", len));
      if (type == kMsgFrame && len < kFrameFixed)
        return fail(off + 4, format("frame message: length %u is below the 16 bytes of pts and flags", len));
      if (type == kMsgFrame && len > maxMessage)
        return fail(off + 4, format("frame message: length %u exceeds the cap of %u bytes", len, maxMessage));
      // Widened before the addition: in 32 bits a length of 0xffffffff plus 8 would wrap to 7.
      total = kFramedHeader + size_t(len);
      if (avail < total) return StreamStatus::NeedMore;
      StreamStatus s = type == kMsgFrame
                           ? checkFrame(p, off, len, ev)
                           : json(p + kFramedHeader, off + kFramedHeader, len, StreamEventType::Metadata, ev);
      if (s != StreamStatus::Event) return s;
    }
    ev.offset = off;
    ev.size = total;
    // The bytes are skipped, not erased, so the payload pointer in ev survives further next()
    // calls until feed() compacts the buffer.
    pos += total;
    started = true;
    return StreamStatus::Event;
  }

  // Meant for when next() has returned NeedMore: what is left is then an unfinished message whose
  // header, if complete, has passed the checks, so its kind and total size can be named. An empty
  // buffer gives NeedMore, the result for a stream that ended between messages.
  StreamStatus finish() {
    if (failed) return StreamStatus::Error;
    size_t avail = buf.size() - pos;
    if (avail == 0) return StreamStatus::NeedMore;
    const uint8_t* p = buf.data() + pos;
    uint64_t off = base + pos;
    if (avail < 4) return fail(off, format("stream ended inside a message header (%zu bytes)", avail));
    if (!started && std::memcmp(p, kMagic, 4) == 0) {
      if (avail < kHelloHeader) return fail(off, format("stream ended inside the hello header (%zu of 12 bytes)", avail));
      return fail(off, format("stream ended inside the hello (%zu of %zu bytes)", avail,
                              kHelloHeader + size_t(le32(p + 8))));
    }
    const char* kind = le32(p) == kMsgFrame ? "frame" : "metadata";
    if (avail < kFramedHeader)
      return fail(off, format("stream ended inside a %s message header (%zu of 8 bytes)", kind, avail));
    return fail(off, format("stream ended inside a %s message (%zu of %zu bytes)", kind, avail,
                            kFramedHeader + size_t(le32(p + 4))));
  }
};

StreamParser::StreamParser(uint32_t maxMessage) : impl(std::make_unique<StreamParserImpl>()) {
  impl->maxMessage = maxMessage;
}

// Defined here, where StreamParserImpl is complete, because unique_ptr needs the full type to
// delete it.
StreamParser::~StreamParser() = default;

void StreamParser::feed(const uint8_t* data, size_t size) {
  StreamParserImpl& d = *impl;
  if (d.failed || size == 0) return;
  // Drops consumed bytes and moves the rest to the front; base grows by what pos loses, so base +
  // pos keeps its value: 0 + 100 becomes 100 + 0. This and the insert below are what invalidate
  // payload pointers.
  if (d.pos > 0) {
    d.buf.erase(d.buf.begin(), d.buf.begin() + d.pos);
    d.base += d.pos;
    d.pos = 0;
  }
  d.buf.insert(d.buf.end(), data, data + size);
}

StreamStatus StreamParser::next(StreamEvent& ev) { return impl->next(ev); }

StreamStatus StreamParser::finish() { return impl->finish(); }

const StreamError& StreamParser::error() const { return impl->error; }

uint64_t StreamParser::consumed() const { return impl->base + impl->pos; }

size_t StreamParser::pending() const { return impl->buf.size() - impl->pos; }
