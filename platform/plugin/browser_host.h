// FB::BrowserHost: what a page object may ask of the browser that embeds it.
//
// Called on the browser's main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/plugin/browser_stream.h"
#include "platform/plugin/plugin_event_source.h"

namespace FB {

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // Starts downloading the URL; its events go to the sink. Null when the browser refuses.
  virtual BrowserStreamPtr createStream(const std::string& strURL, const PluginEventSinkPtr& spSink, bool bCache,
                                        bool bSeekable, size_t nInternalBufferSize) = 0;
  // Lets go of the scripting objects the browser still holds for the page.
  virtual void freeRetainedObjects() = 0;
  // Calls fnFired on the main thread every tdInterval until the timer is cancelled; 0 when
  // the browser gives no timers. The page object cancels its timers before it goes.
  virtual int scheduleTimer(std::chrono::milliseconds tdInterval, std::function<void()> fnFired) { return 0; }
  virtual void cancelTimer(int nTimerId) {}
};
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

}  // namespace FB
