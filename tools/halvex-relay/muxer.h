// The relay's output: one libavformat muxer and its connection (SRT, RTSP,
// UDP or a file). Takes Annex B access units; each container gets them in
// the form it stores (MPEG-TS as they are, Matroska as hvcC and
// length-prefixed NAL units, converted by libavformat).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct RelayOutputSetup {
  std::string url;
  std::string format;  // a libavformat muxer name, from qzRelayFormatFor
  int width = 0;
  int height = 0;
  double fps = 25;
  std::string colorspace;  // rec709, rec2100pq, rec2100hlg
  std::string extradata;   // VPS, SPS and PPS in Annex B form
  std::string rtspTransport = "tcp";
};

// What a container needs of the relay.
struct RelayContainerRule {
  // Size and colour are written once, at the start (Matroska's track, the
  // RTSP session's SDP): a change needs a new muxer.
  bool reinitOnChange = true;
  // A file: a new muxer starts a new file (NAME-2.mkv ...), and a file
  // that cannot be opened or written stays so (no retry).
  bool isFile = false;
};

// The muxer for an output URL (forced: --format, "" for none): "mpegts" for
// srt://, udp:// and .ts, "matroska" for .mkv, "rtsp" for rtsp://; "" with
// why set when there is none.
std::string qzRelayFormatFor(const std::string& url, const std::string& forced, std::string& why);
RelayContainerRule qzRelayContainerRule(const std::string& url, const std::string& format);
// The parameter sets (VPS, SPS, PPS) of an Annex B access unit, Annex B.
std::string qzRelayParameterSets(const std::string& annexB);
// The URL of the n-th file (n from 1): clip.mkv, clip-2.mkv, clip-3.mkv ...
std::string qzRelaySegmentUrl(const std::string& url, int n);

struct RelayMuxerImpl;

class RelayMuxer {
 public:
  // interrupted: polled while a network call waits; true makes it give up.
  explicit RelayMuxer(std::function<bool()> interrupted);
  ~RelayMuxer();
  RelayMuxer(const RelayMuxer&) = delete;
  RelayMuxer& operator=(const RelayMuxer&) = delete;

  // Connects or creates the output and writes the header. Blocks while an
  // SRT listener waits for its caller.
  bool open(const RelayOutputSetup& setup, std::string& why);
  // ptsMicros: on the output's time line, from 0, increasing.
  bool write(const std::string& annexB, bool keyframe, int64_t ptsMicros, int64_t durationMicros, std::string& why);
  // Writes the trailer (a file is complete after it) and closes.
  void close();
  bool isOpen() const;
  const RelayOutputSetup& setup() const;

 private:
  std::unique_ptr<RelayMuxerImpl> impl;
};
