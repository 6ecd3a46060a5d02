#include "plugin/plugin.h"

PluginInstance::PluginInstance() = default;
PluginInstance::~PluginInstance() = default;

// Streaming arrives with the engine; until then a render touches nothing.
OfxStatus renderAction(const void* /*handle*/, OfxPropertySetHandle /*inArgs*/) { return kOfxStatFailed; }
