// Process-wide host state shared by the plug-in's actions.
#pragma once

#include <memory>
#include <string>

#include "platform/ofx/ofxImageEffect.h"

#include "engine/stream_engine.h"

// One per effect instance; found again through "OfxPropInstanceData".
struct PluginInstance {
  OfxImageEffectHandle effect = nullptr;
  OfxParamHandle streamNameParam = nullptr;
  OfxParamHandle colorspaceParam = nullptr;
  OfxParamHandle bitrateParam = nullptr;
  OfxParamHandle streamSizeParam = nullptr;
  std::unique_ptr<StreamEngine> engine;

  PluginInstance();
  ~PluginInstance();
};

// Written only by setHost and the load action; read everywhere else.
extern OfxHost* gHost;
extern const OfxImageEffectSuiteV1* gEffectSuite;
extern const OfxPropertySuiteV1* gPropSuite;
extern const OfxParameterSuiteV1* gParamSuite;

// The log's line for an instance that starts streaming: date and time,
// our version, the host's name and version, the process.
void logStreamStart(const std::string& streamName);

OfxStatus renderAction(const void* handle, OfxPropertySetHandle inArgs);
