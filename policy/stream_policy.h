// The stream's rules, each named once: what the engine holds back, refreshes
// and retries, what the plug-in's parameters offer, and what the encoder and
// the server accept.
#pragma once

#include <cstdint>

// A smaller frame becomes the stream's size only once no larger frame has come
// for this long, so a host's thumbnails do not resize the stream.
inline constexpr double kQZSizeHoldSeconds = 3.0;
// A stream with receivers and no new frame for this long gets its last frame
// again; the refresh timer ticks at the same period.
inline constexpr double kQZIdleRefreshSeconds = 1.0;
// A new receiver gets a forced keyframe; when no frame came for this long the
// last one is encoded again so that it gets a picture at once.
inline constexpr double kQZConnectResendSeconds = 0.5;
// An encoder that could not be built is tried again for the same size and
// colour space only after this.
inline constexpr double kQZEncoderRetrySeconds = 1.0;

// The Bitrate parameter, Mb/s: its range (the engine clamps to it), its
// default (also taken for a NaN) and the end of its slider.
inline constexpr double kQZBitrateMinMbps = 0.5;
inline constexpr double kQZBitrateMaxMbps = 100.0;
inline constexpr double kQZBitrateDefaultMbps = 8.0;
inline constexpr double kQZBitrateSliderMaxMbps = 50.0;

// Taken when the host gives no frame rate, or one at or below kQZLowestFrameRate.
inline constexpr double kQZDefaultFrameRate = 24.0;
inline constexpr double kQZLowestFrameRate = 1.0;
// The longest gap between keyframes.
inline constexpr double kQZKeyframeIntervalSeconds = 2.0;

// The widest frame the encoder takes; wider ones are refused before anything
// is built or published.
inline constexpr int kQZMaxFrameWidth = 8192;
// The smallest side the encoders take (one coding block, with room for the
// platform's own minimum); smaller frames are refused likewise.
inline constexpr int kQZMinFrameSide = 32;

// The Stream Size parameter (0 Full, 1 Half, 2 Quarter) never shrinks a side
// below this; a smaller frame is shrunk less, or not at all.
inline constexpr int kQZMinStreamSide = 64;

// Receivers at once; a connection beyond them is closed before any hello.
inline constexpr int kQZMaxReceivers = 64;
// Receivers from one address (an IPv4-mapped IPv6 peer counts as its IPv4
// address): a quarter of the slots, so that one host cannot take them all.
inline constexpr int kQZMaxReceiversPerAddress = kQZMaxReceivers / 4;
// A receiver whose socket has taken nothing for this long while messages
// wait for it is dropped.
inline constexpr double kQZStallSeconds = 10.0;
// Bytes of frames queued for one receiver before it is dropped.
inline constexpr uint64_t kQZMaxQueuedBytes = 64ull << 20;
