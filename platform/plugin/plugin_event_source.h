// Where events come from and where they go: a page object is an event sink; a plug-in
// window and a browser stream are event sources that deliver to their sinks.
#pragma once

#include <memory>

namespace FB {

class PluginEvent;
class PluginEventSource;

enum class SourceKind { kWindow, kStream };

class PluginEventSink {
 public:
  virtual ~PluginEventSink() = default;
  // True when the event was handled.
  virtual bool HandleEvent(PluginEvent* pEvent, PluginEventSource* pSource) = 0;
};
using PluginEventSinkPtr = std::shared_ptr<PluginEventSink>;

class PluginEventSource {
 public:
  virtual ~PluginEventSource() = default;
  virtual SourceKind GetSourceKind() const = 0;
};

}  // namespace FB
