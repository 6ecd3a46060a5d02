/*
 * Turns HEVC access units into a container written to a network peer or a file through
 * libavformat. The free functions settle things beforehand: which muxer fits a URL, whether a
 * changed stream needs a new one, how later files are named, and which parameter sets go into the
 * header. RelayMuxer then runs one output at a time: open() builds the context and writes the
 * header, write() sends one access unit, close() writes the trailer and frees everything. All of
 * them share the context pointer in RelayMuxerImpl, and a null one means closed.
 */
#include "tools/halvex-relay/muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <strings.h>

#include <cstring>

struct RelayMuxerImpl {
  std::function<bool()> interrupted;
  RelayOutputSetup setup;
  // Set only between a successful open() and the next close(); a failed open() leaves it null, so
  // close() never writes a trailer without a header.
  AVFormatContext* oc = nullptr;
  // Owned by oc and freed with it.
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
};

static std::string avError(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(e, buf, sizeof buf);
  return buf;
}

// Ignores case, so CLIP.MKV counts as .mkv.
static bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

static std::string schemeOf(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = char(std::tolower((unsigned char)c));
  return scheme;
}

std::string qzRelayFormatFor(const std::string& url, const std::string& forced, std::string& why) {
  const std::string scheme = schemeOf(url);
  // RTSP is a muxer in libavformat and not an I/O protocol, so the protocol lookup would not find
  // it and it is let through by name. This check comes before the forced format, which cannot
  // rescue an unknown scheme.
  if (!scheme.empty() && scheme != "file" && !avio_find_protocol_name(url.c_str()) && scheme != "rtsp" &&
      scheme != "rtsps") {
    why = "libavformat cannot write to " + scheme + ":// here (see ffmpeg -protocols)";
    return "";
  }
  std::string format = forced;
  if (format.empty()) {
    if (scheme == "rtsp" || scheme == "rtsps") format = "rtsp";
    else if (scheme == "srt" || scheme == "udp" || scheme == "rtp" || endsWith(url, ".ts") || endsWith(url, ".m2ts"))
      format = "mpegts";
    else if (endsWith(url, ".mkv")) format = "matroska";
  }
  if (format.empty()) {
    why = "cannot tell the container of '" + url + "': name a .ts or .mkv file, or give --format";
    return "";
  }
  // Also catches a mistyped forced name here, before anything is opened.
  if (!av_guess_format(format.c_str(), nullptr, nullptr)) {
    why = "libavformat has no muxer '" + format + "'";
    return "";
  }
  return format;
}

RelayContainerRule qzRelayContainerRule(const std::string& url, const std::string& format) {
  RelayContainerRule rule;
  // MPEG-TS carries nothing of the picture out of band: the parameter sets
  // in each keyframe say it all.
  rule.reinitOnChange = format != "mpegts";
  const std::string scheme = schemeOf(url);
  rule.isFile = scheme.empty() || scheme == "file";
  return rule;
}

std::string qzRelaySegmentUrl(const std::string& url, int n) {
  if (n <= 1) return url;
  const size_t slash = url.rfind('/');
  const size_t dot = url.rfind('.');
  // A dot counts only after the last slash. With n = 2, /tmp/clip.mkv becomes /tmp/clip-2.mkv,
  // while out.d/clip has its dot in the directory and becomes out.d/clip-2.
  const size_t at = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : url.size();
  return url.substr(0, at) + "-" + std::to_string(n) + url.substr(at);
}

std::string qzRelayParameterSets(const std::string& annexB) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(annexB.data());
  const size_t n = annexB.size();
  // Start codes are 00 00 00 01 here (qzAppendAnnexB); a NAL unit runs to the next one.
  size_t i = 0;
  // Strictly less, so that the header byte after the start code, p[i + 4], exists.
  while (i + 4 < n) {
    if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1)) {
      ++i;
      continue;
    }
    size_t end = i + 4;
    while (end + 3 < n && !(p[end] == 0 && p[end + 1] == 0 && p[end + 2] == 0 && p[end + 3] == 1)) ++end;
    // The scan stopped for lack of room for another start code, so this last unit takes the
    // remaining bytes too.
    if (end + 3 >= n) end = n;
    // The HEVC unit type sits in bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS), 0x42
    // gives 33 (SPS), 0x44 gives 34 (PPS). The start code is copied along with the unit, so the
    // result is Annex B again.
    const int type = (p[i + 4] >> 1) & 0x3f;
    if (type >= 32 && type <= 34) out.append(annexB, i, end - i);
    i = end;
  }
  return out;
}

// libavformat calls this during blocking I/O, and 1 makes the call fail. An empty function means
// never interrupt.
static int interruptCallback(void* opaque) {
  auto* m = static_cast<RelayMuxerImpl*>(opaque);
  return m->interrupted && m->interrupted() ? 1 : 0;
}

// PQ and HLG differ only in their transfer function. Any other name, the empty one included, is
// tagged as BT.709.
static void setColour(AVCodecParameters* par, const std::string& cs) {
  par->color_range = AVCOL_RANGE_MPEG;
  par->chroma_location = AVCHROMA_LOC_LEFT;
  if (cs == "rec2100pq" || cs == "rec2100hlg") {
    par->color_primaries = AVCOL_PRI_BT2020;
    par->color_space = AVCOL_SPC_BT2020_NCL;
    par->color_trc = cs == "rec2100pq" ? AVCOL_TRC_SMPTE2084 : AVCOL_TRC_ARIB_STD_B67;
  } else {
    par->color_primaries = AVCOL_PRI_BT709;
    par->color_space = AVCOL_SPC_BT709;
    par->color_trc = AVCOL_TRC_BT709;
  }
}

RelayMuxer::RelayMuxer(std::function<bool()> interrupted) : impl(std::make_unique<RelayMuxerImpl>()) {
  impl->interrupted = std::move(interrupted);
  impl->packet = av_packet_alloc();
}

RelayMuxer::~RelayMuxer() {
  close();
  av_packet_free(&impl->packet);
}

bool RelayMuxer::isOpen() const { return impl->oc != nullptr; }

const RelayOutputSetup& RelayMuxer::setup() const { return impl->setup; }

static void freeContext(RelayMuxerImpl& m) {
  if (!m.oc) return;
  // Muxers flagged AVFMT_NOFILE manage their own I/O, so pb is closed here only where open()
  // opened it.
  if (m.oc->pb && !(m.oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&m.oc->pb);
  avformat_free_context(m.oc);
  m.oc = nullptr;
  m.stream = nullptr;
}

bool RelayMuxer::open(const RelayOutputSetup& setup, std::string& why) {
  close();
  RelayMuxerImpl& m = *impl;
  // Kept after a failure and after close(), so setup() still tells which output was tried last.
  m.setup = setup;
  int e = avformat_alloc_output_context2(&m.oc, nullptr, setup.format.c_str(), setup.url.c_str());
  if (e < 0 || !m.oc) {
    why = avError(e);
    m.oc = nullptr;
    return false;
  }
  // Must be set before the connection is made, or a waiting open could not be interrupted.
  m.oc->interrupt_callback = AVIOInterruptCB{interruptCallback, &m};
  // Each picture leaves at once: a live stream, not a file being built.
  m.oc->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  m.oc->max_interleave_delta = 0;
  m.stream = avformat_new_stream(m.oc, nullptr);
  if (!m.stream) {
    why = "out of memory";
    freeContext(m);
    return false;
  }
  AVCodecParameters* par = m.stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_HEVC;
  par->codec_tag = 0;
  par->width = setup.width;
  par->height = setup.height;
  par->format = AV_PIX_FMT_YUV420P10LE;
  par->profile = FF_PROFILE_HEVC_MAIN_10;
  par->field_order = AV_FIELD_PROGRESSIVE;
  setColour(par, setup.colorspace);
  if (!setup.extradata.empty()) {
    // The context frees this buffer, so it has to come from libavutil's allocator, with the zeroed
    // padding that libavcodec's readers may run into.
    par->extradata = static_cast<uint8_t*>(av_mallocz(setup.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) {
      why = "out of memory";
      freeContext(m);
      return false;
    }
    std::memcpy(par->extradata, setup.extradata.data(), setup.extradata.size());
    par->extradata_size = int(setup.extradata.size());
  }
  const AVRational rate = av_d2q(setup.fps > 0 ? setup.fps : 25.0, 100000);
  m.stream->avg_frame_rate = rate;
  m.stream->r_frame_rate = rate;
  // Only a request: avformat_write_header may replace it with the container's own, which is why
  // write() rescales.
  m.stream->time_base = AVRational{1, 1000000};

  AVDictionary* opts = nullptr;
  if (setup.format == "rtsp") av_dict_set(&opts, "rtsp_transport", setup.rtspTransport.c_str(), 0);
  // The RTSP muxer connects by itself while writing its header; the others need their file or
  // connection opened first.
  if (!(m.oc->oformat->flags & AVFMT_NOFILE)) {
    e = avio_open2(&m.oc->pb, setup.url.c_str(), AVIO_FLAG_WRITE, &m.oc->interrupt_callback, nullptr);
    if (e < 0) {
      why = avError(e);
      av_dict_free(&opts);
      freeContext(m);
      return false;
    }
  }
  // Leaves the options it did not use in opts, so the dictionary is freed whether or not this
  // succeeds.
  e = avformat_write_header(m.oc, &opts);
  av_dict_free(&opts);
  if (e < 0) {
    why = avError(e);
    freeContext(m);
    return false;
  }
  return true;
}

bool RelayMuxer::write(const std::string& annexB, bool keyframe, int64_t ptsMicros, int64_t durationMicros,
                       std::string& why) {
  RelayMuxerImpl& m = *impl;
  if (!m.oc) {
    why = "not open";
    return false;
  }
  AVPacket* pkt = m.packet;
  av_packet_unref(pkt);
  // The packet borrows the string's bytes without a reference-counted buffer, so annexB must stay
  // alive and unchanged until av_write_frame returns.
  pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(annexB.data()));
  pkt->size = int(annexB.size());
  pkt->stream_index = 0;
  pkt->flags = keyframe ? AV_PKT_FLAG_KEY : 0;
  // Equal pts and dts mean the pictures must arrive without reordering. In MPEG-TS's 1/90000 time
  // base, 40000 microseconds become 3600.
  pkt->pts = pkt->dts = av_rescale_q(ptsMicros, AVRational{1, 1000000}, m.stream->time_base);
  pkt->duration = av_rescale_q(durationMicros, AVRational{1, 1000000}, m.stream->time_base);
  const int e = av_write_frame(m.oc, pkt);
  // The packet points into the caller's string: nothing of it may stay behind.
  pkt->data = nullptr;
  pkt->size = 0;
  if (e < 0) {
    why = avError(e);
    return false;
  }
  // A failed flush can be recorded in the I/O context although the write itself returned success.
  if (m.oc->pb && m.oc->pb->error < 0) {
    why = avError(m.oc->pb->error);
    return false;
  }
  return true;
}

// Does nothing when already closed, so open() and the destructor call it freely. The trailer can
// block on a network output, where the interrupt callback still applies.
void RelayMuxer::close() {
  RelayMuxerImpl& m = *impl;
  if (!m.oc) return;
  av_write_trailer(m.oc);
  freeContext(m);
}
