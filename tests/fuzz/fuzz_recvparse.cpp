// Receiver parser over arbitrary byte streams fed in arbitrary splits: no
// crash or hang, events and errors independent of the split, errors
// sticky, every byte fed accounted for, and the buffer bounded by the
// largest message allowed.
#include "tools/halvex-recv/stream_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ends in abort(), which libFuzzer reports as a crash and keeps the input for. Unlike assert, the
// checks built on it stay active when NDEBUG is defined.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "recvparse: %s\n", what);
  std::abort();
}

// Owns copies of the JSON and payload bytes, so the events of two runs can be compared after their
// parsers and buffers are gone. The defaulted comparison covers each member, so a field added here
// joins the split check by itself.
struct Seen {
  StreamEventType type;
  uint64_t offset, size, pts;
  bool keyframe;
  size_t payloadSize, nalCount;
  std::string json, payload;
  bool operator==(const Seen&) const = default;
};

struct Run {
  std::vector<Seen> events;
  // Set only by drain(). When finish() is the first to report an error, parse() fills errOffset
  // and errMessage but leaves this false.
  bool failed = false;
  uint64_t errOffset = 0;
  std::string errMessage;
  StreamStatus end = StreamStatus::NeedMore;
};

// Drains every event now available, checking each against the stream.
void drain(StreamParser& parser, const uint8_t* stream, uint64_t fed, uint32_t maxMessage, Run& run) {
  for (;;) {
    const uint64_t before = parser.consumed();
    StreamEvent ev;
    const StreamStatus s = parser.next(ev);
    if (s == StreamStatus::Error) {
      // Only the first error is recorded. Later drains of a failed run come back through here, and
      // parse() compares the parser's error with this copy at the end.
      if (!run.failed) {
        run.failed = true;
        run.errOffset = parser.error().offset;
        run.errMessage = parser.error().message;
        if (run.errMessage.empty()) fail("error without a message");
        if (run.errOffset < before || run.errOffset > fed) fail("error offset outside the pending bytes");
      }
      if (parser.consumed() != before) fail("error consumed bytes");
      return;
    }
    if (run.failed) fail("event or NeedMore after an error");
    if (s == StreamStatus::NeedMore) {
      if (parser.consumed() != before) fail("NeedMore consumed bytes");
      // An incomplete message is never longer than the largest allowed one.
      const uint64_t cap = std::max<uint64_t>(12 + kQZRecvMaxJson, 8 + uint64_t(maxMessage));
      // The bound is strict because with cap bytes pending even the largest message would be
      // complete, and next() would have had to return an event or an error instead of NeedMore.
      if (parser.pending() >= cap) fail("parser holds more than one allowed message");
      return;
    }
    Seen seen{ev.type, ev.offset, ev.size, ev.pts, ev.keyframe, ev.payloadSize, ev.nalCount, ev.meta.json, {}};
    // Events must tile the stream: after one at offset 0 with size 40, the next starts at 40. A
    // size of 0 would let this loop run forever.
    if (ev.offset != before || parser.consumed() != before + ev.size || ev.size == 0)
      fail("event does not follow the previous one");
    const uint8_t* msg = stream + ev.offset;
    if (ev.type == StreamEventType::Frame) {
      if (ev.size != 24 + ev.payloadSize || ev.nalCount == 0 || !ev.payload) fail("frame event sizes");
      if (std::memcmp(ev.payload, msg + 24, ev.payloadSize) != 0) fail("frame payload is not the bytes sent");
      seen.payload.assign(reinterpret_cast<const char*>(ev.payload), ev.payloadSize);
    } else {
      // The hello has 4 more bytes ahead of its JSON, the length of the "QZST" tag checked below.
      // With 50 bytes of JSON a hello must measure 62 and another metadata event 58.
      const size_t header = ev.type == StreamEventType::Hello ? 12 : 8;
      if (ev.size != header + ev.meta.json.size() || ev.meta.json.size() > kQZRecvMaxJson ||
          std::memcmp(ev.meta.json.data(), msg + header, ev.meta.json.size()) != 0)
        fail("metadata event is not the bytes sent");
      if (ev.type == StreamEventType::Hello && (ev.offset != 0 || std::memcmp(msg, "QZST", 4) != 0))
        fail("hello other than at the start");
      if (ev.meta.proto != 1 || ev.meta.width < 1 || ev.meta.height < 1) fail("metadata accepted with bad values");
    }
    run.events.push_back(std::move(seen));
  }
}

Run parse(const uint8_t* stream, size_t size, const std::vector<size_t>& chunks, bool drainEach,
          uint32_t maxMessage) {
  StreamParser parser(maxMessage);
  Run run;
  uint64_t fed = 0;  // bytes fed before the first error
  size_t at = 0, k = 0;
  while (at < size) {
    // The lengths are reused in a cycle. For 10 bytes and lengths 3, 0, 5 the feeds are 3, 0, 1, 5
    // and then 3 cut down to 1.
    size_t n = chunks.empty() ? size : chunks[k++ % chunks.size()];
    if (n == 0) {  // an empty feed, then one byte so that the loop moves on
      parser.feed(stream + at, 0);
      n = 1;
    }
    if (n > size - at) n = size - at;
    const uint64_t consumed = parser.consumed();
    const size_t pending = parser.pending();
    parser.feed(stream + at, n);
    if (run.failed) {
      if (parser.consumed() != consumed || parser.pending() != pending) fail("feed after an error took bytes");
    } else {
      // A failure is known only once drain() has seen it, so bytes fed between the faulty message
      // and the next drain still count here.
      fed += n;
    }
    at += n;
    if (parser.consumed() + parser.pending() != fed) fail("consumed + pending is not the bytes fed");
    // Without drainEach, events are taken only after every eighth length and at the end, so
    // several messages can pile up in the parser first.
    if (drainEach || at == size || (k & 7) == 0) drain(parser, stream, fed, maxMessage, run);
  }
  // Draining again without new bytes must repeat the same answer. For an empty stream, where the
  // loop never runs, this is the only drain.
  drain(parser, stream, fed, maxMessage, run);
  // Read before finish(), since the check below needs the bytes left over at that moment: finish()
  // must fail exactly when there are some.
  const size_t pending = parser.pending();
  run.end = parser.finish();
  if (run.failed) {
    if (run.end != StreamStatus::Error) fail("finish after an error is not an error");
    if (parser.error().offset != run.errOffset || parser.error().message != run.errMessage)
      fail("error changed after it was reported");
    StreamEvent ev;
    if (parser.next(ev) != StreamStatus::Error) fail("error is not sticky");
  } else if ((run.end == StreamStatus::Error) != (pending > 0)) {
    fail("finish disagrees with the bytes left over");
  } else if (run.end == StreamStatus::Error) {
    run.errOffset = parser.error().offset;
    run.errMessage = parser.error().message;
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: the message cap and the draining pattern; byte 1: the number
  // of split lengths that follow; the rest is the stream.
  const uint32_t maxMessage = 16 + 32 * uint32_t(data[0] & 0x7f);
  // A first byte of 0x83 gives a cap of 16 + 32 * 3 = 112 and drains after each feed. The cap
  // ranges from 16 to 4080.
  const bool drainEach = data[0] & 0x80;
  size_t at = 2;
  std::vector<size_t> chunks;
  // At most 16 lengths of 0 to 255 are read. If the input runs out here the stream is empty, which
  // is still a valid case.
  for (int k = 0; k < data[1] % 17 && at < size; ++k) chunks.push_back(data[at++]);
  const uint8_t* stream = data + at;
  const size_t streamSize = size - at;

  // The reference run: one feed with everything in it, under the same cap as the split run, since
  // a different cap could change which messages are accepted.
  const Run whole = parse(stream, streamSize, {}, true, maxMessage);
  const Run split = parse(stream, streamSize, chunks, drainEach, maxMessage);
  if (!(whole.events == split.events)) fail("events depend on how the stream was split");
  if (whole.failed != split.failed || whole.end != split.end || whole.errOffset != split.errOffset ||
      whole.errMessage != split.errMessage)
    fail("the error depends on how the stream was split");
  return 0;
}
