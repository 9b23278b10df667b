// FB::BrowserHost: what a page object may ask of the browser that embeds it.
//
// Called on the browser's main thread only.
#pragma once

#include <cstddef>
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
};
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

}  // namespace FB
