// Incremental, validating parser for the receiver side of a Halvex stream.
// Feed it bytes in any split; pull events with next(). It never throws and
// never allocates more than the bytes fed to it: a message header announcing
// more than the configured maximum is rejected before any of its body is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "policy/stream_policy.h"

// Default cap on one framed message; far above any sane encoded picture.
constexpr uint32_t kQZRecvMaxMessage = 64u * 1024u * 1024u;
constexpr uint32_t kQZRecvMaxJson = 511;
// The longest side a receiver accepts, across and down: the widest frame the
// encoder takes.
constexpr int kQZRecvMaxSide = kQZMaxFrameWidth;
// A live sender sends at least once per refresh period: five periods of
// silence are a dead stream.
constexpr double kQZRecvSilenceSeconds = 5 * kQZIdleRefreshSeconds;

struct StreamMetadata {
  std::string json;  // the text exactly as received
  int proto = 0;
  std::string name;  // unescaped
  int width = 0;
  int height = 0;
  double fps = 0.0;
  std::string colorspace;
  std::string codec;
};

enum class StreamEventType { Hello, Metadata, Frame };

struct StreamEvent {
  StreamEventType type = StreamEventType::Frame;
  uint64_t offset = 0;  // stream offset of the message's first byte
  uint64_t size = 0;    // whole message, header included
  StreamMetadata meta;  // Hello and Metadata
  uint64_t pts = 0;     // Frame
  bool keyframe = false;
  // Frame payload (length-prefixed NAL units); valid until the next feed().
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
  size_t nalCount = 0;
};

enum class StreamStatus { Event, NeedMore, Error };

struct StreamError {
  uint64_t offset = 0;  // stream offset of the offending byte or field
  std::string message;
};

struct StreamParserImpl;

class StreamParser {
 public:
  explicit StreamParser(uint32_t maxMessage = kQZRecvMaxMessage);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Appends bytes; ignored after an error.
  void feed(const uint8_t* data, size_t size);
  // Event when a whole message was parsed into ev, NeedMore when the
  // buffered bytes end inside a message, Error (sticky) on a violation.
  StreamStatus next(StreamEvent& ev);
  // Call at end of input: Error when it ended inside a message.
  StreamStatus finish();

  const StreamError& error() const;
  // Bytes consumed by complete messages so far.
  uint64_t consumed() const;
  // Bytes fed but not yet part of a complete message.
  size_t pending() const;

 private:
  std::unique_ptr<StreamParserImpl> impl;
};

// Parses and checks a metadata JSON text. On failure returns false, sets
// *errPos to the byte index in json where the problem lies and *err.
bool qzParseMetadataJson(const uint8_t* json, size_t size, StreamMetadata& out,
                         size_t* errPos, std::string* err);

// Appends a validated length-prefixed payload in Annex B form
// (00 00 00 01 before each NAL unit). Returns the number of NAL units.
size_t qzAppendAnnexB(const uint8_t* payload, size_t size, std::string& out);

// HEVC NAL unit type from the first header byte.
inline int qzNalType(uint8_t headerByte0) { return (headerByte0 >> 1) & 0x3f; }
