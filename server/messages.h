// The three messages of the stream protocol and the metadata JSON they carry.
// Integers are little-endian; every message is one contiguous buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint8_t kQZStreamMagic[4] = {'Q', 'Z', 'S', 'T'};
inline constexpr uint32_t kQZProtocolVersion = 1;
inline constexpr uint32_t kQZMsgFrame = 1;
inline constexpr uint32_t kQZMsgMetadata = 2;
// The JSON is formatted into 512 bytes, terminator included.
inline constexpr size_t kQZMaxMetadataJSON = 511;

// Always valid JSON string content in UTF-8: control bytes as \u00XX, '"'
// and '\\' preceded by a backslash, each ill-formed UTF-8 piece as U+FFFD.
std::string escapeStreamName(const std::string& name);

// At most kQZMaxMetadataJSON bytes; a long name is shortened, never the text.
std::string buildMetadataJSON(const std::string& name, int width, int height, double fps,
                              const std::string& colorspace);

std::vector<uint8_t> buildHello(const std::string& json);
std::vector<uint8_t> buildMetadataMessage(const std::string& json);
// Empty when the picture is too large for the 32-bit length field.
std::vector<uint8_t> buildFrameMessage(const uint8_t* data, size_t size, bool keyframe,
                                       uint64_t pts);
