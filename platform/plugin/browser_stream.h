// FB::BrowserStream: a download the browser makes for a page object; its events go to
// the page object that asked for it.
//
// Made by the host; used on the browser's main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/plugin/plugin_event_source.h"

namespace FB {

class BrowserStream : public PluginEventSource, public std::enable_shared_from_this<BrowserStream> {
 public:
  BrowserStream(std::string strURL, bool bCache, bool bSeekable, size_t nInternalBufferSize)
      : m_strURL(std::move(strURL)), m_bCache(bCache), m_bSeekable(bSeekable), m_nBufferSize(nInternalBufferSize) {}
  SourceKind GetSourceKind() const override { return SourceKind::kStream; }

  const std::string& getUrl() const { return m_strURL; }
  bool isCached() const { return m_bCache; }
  bool isSeekable() const { return m_bSeekable; }
  size_t getInternalBufferSize() const { return m_nBufferSize; }
  // The body's length as the server announced it; 0 when it did not.
  size_t getLength() const { return m_nLength; }
  bool isOpen() const { return m_bOpen; }
  bool isCompleted() const { return m_bCompleted; }

  // Stops the download; no further events arrive.
  virtual void close() = 0;

 protected:
  void setLength(size_t nLength) { m_nLength = nLength; }
  void setOpen(bool bOpen) { m_bOpen = bOpen; }
  void setCompleted(bool bCompleted) { m_bCompleted = bCompleted; }

 private:
  std::string m_strURL;
  bool m_bCache;
  bool m_bSeekable;
  size_t m_nBufferSize;
  size_t m_nLength = 0;
  bool m_bOpen = false;
  bool m_bCompleted = false;
};
using BrowserStreamPtr = std::shared_ptr<BrowserStream>;

}  // namespace FB
