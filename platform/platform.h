// The one way system code reaches the platform: the real frameworks on
// macOS, our own stand-ins with the same C names elsewhere.
#pragma once

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <VideoToolbox/VideoToolbox.h>
#include <dispatch/dispatch.h>
#include <dns_sd.h>
#else
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/videotoolbox/CoreMedia.h"
#include "platform/videotoolbox/VideoToolbox.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dnssd/dns_sd.h"
#endif
