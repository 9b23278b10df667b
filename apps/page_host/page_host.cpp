/*
 * Plays the browser's part for the plug-in's page objects: it loads the library, makes pages by
 * id, feeds them window, mouse and key events, and serves their streams and timers. CHostBrowser
 * is a page's way back into the host. Its streams advance on the run loop; the blocking fetch
 * alone runs on another thread, and its result is posted back. Pictures are pulled: ShowWindow has
 * the layer draw into the page's pixel buffer, and ComposeWindow and SaveSnapshot build on that.
 * Pages and their scripting objects sit in separate maps, so a script can outlive its page.
 */
#include "apps/page_host/page_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/app_support.h"
#include "platform/plugin/browser_host.h"
#include "platform/plugin/browser_stream.h"
#include "platform/plugin/plugin_events.h"
#include "platform/render/vl_compositor.h"
#include "platform/test_ports.h"
#include "platform/url_fetch.h"

// One stream a page object asked for. The events go to the page object as long as it
// lives; the host's loop drives the stream through its stages.
class CHostStream : public FB::BrowserStream {
 public:
  // The sink is held weakly, so a stream never keeps its page object alive.
  CHostStream(CPageHost* pHost, const std::string& strURL, const FB::PluginEventSinkPtr& spSink, bool bCache,
              bool bSeekable, size_t nBufferSize)
      : FB::BrowserStream(strURL, bCache, bSeekable, nBufferSize), m_pHost(pHost), m_wpSink(spSink) {}

  // Only raises a flag: Send then drops every later event, and Deliver stops at the next piece. A
  // fetch already running is not interrupted; its result just produces no events.
  void close() override { m_bClosed = true; }

  // The options are read here, on the loop, and copied into the timer's closure, so a later
  // SetStreamOptions does not touch a stream that has begun. The closure holds the stream weakly:
  // once the last owner lets go, the timer finds it expired and does nothing.
  void Begin() {
    const CPageHost::StreamOptions objOptions = m_pHost->GetStreamOptions(getUrl());
    Send<FB::AttachedEvent>("attached");
    Send<FB::StreamCreatedEvent>("created");
    std::weak_ptr<CHostStream> wpSelf = std::static_pointer_cast<CHostStream>(shared_from_this());
    m_pHost->m_objRunLoop.AddTimer(std::chrono::milliseconds(objOptions.nDelayMs), std::chrono::milliseconds(0),
                                   [this, wpSelf, objOptions] {
                                     if (wpSelf.expired()) return;
                                     Fetch(objOptions);
                                   });
  }

 private:
  // Gives the page object one event and records its answer. A closed stream or a page object that
  // has gone yields false and leaves no record. The locked pointer keeps the sink alive through
  // the call, and the record is written after the handler returns, so events raised inside the
  // handler are listed first.
  template <class Event, class... Args>
  bool Send(const char* szName, Args&&... args) {
    const FB::PluginEventSinkPtr spSink = m_wpSink.lock();
    if (!spSink || m_bClosed) return false;
    Event objEvent(std::forward<Args>(args)...);
    const bool bAnswer = spSink->HandleEvent(&objEvent, this);
    m_pHost->RecordStreamEvent(getUrl(), szName, bAnswer);
    return bAnswer;
  }

  // Gets the body on a fetch thread; the callback comes back on the loop's thread, where the
  // expiry check and the sending of events need no lock. With bFailOpen nothing is fetched at all.
  void Fetch(const CPageHost::StreamOptions& rOptions) {
    if (rOptions.bFailOpen) {
      Fail();
      return;
    }
    std::weak_ptr<CHostStream> wpSelf = std::static_pointer_cast<CHostStream>(shared_from_this());
    m_pHost->StartFetch(getUrl(), [this, wpSelf, rOptions](bool bOk, std::string strBody, std::string) {
      if (wpSelf.expired()) return;
      if (!bOk) {
        Fail();
        return;
      }
      // Applied only after a successful fetch, so an unreachable URL still fails. An empty body
      // gives "opened" and "completed" with no "data" between them.
      if (rOptions.bEmptyBody) strBody.clear();
      Deliver(std::move(strBody), rOptions);
    });
  }

  // A failed stream also ends with "destroyed" and "detached", so the page object sees the same
  // close as after a full delivery.
  void Fail() {
    Send<FB::StreamFailedOpenEvent>("failed_open");
    Finish();
  }

  // Hands out the whole body within one loop turn. Ten bytes with a piece size of 4 go as lengths
  // 4, 4 and 2 at offsets 0, 4 and 8, with progress 0.4, 0.8 and 1.0.
  void Deliver(std::string strBody, const CPageHost::StreamOptions& rOptions) {
    m_strBody = std::move(strBody);
    // An unannounced length is set as 0, even though the host already holds the whole body.
    setLength(rOptions.bAnnounceLength ? m_strBody.size() : 0);
    setOpen(true);
    Send<FB::StreamOpenedEvent>("opened");
    // A piece size of 0 would never move nPos forward, so at least one byte goes each time.
    const size_t nPiece = std::max<size_t>(rOptions.nPieceSize, 1);
    // The flag is read again for each piece because the page object may call close() while
    // handling the one before.
    for (size_t nPos = 0; nPos < m_strBody.size() && !m_bClosed; nPos += nPiece) {
      const size_t nLength = std::min(nPiece, m_strBody.size() - nPos);
      const float fProgress = static_cast<float>(nPos + nLength) / static_cast<float>(m_strBody.size());
      // The event points straight into m_strBody, which is why the body is kept in a member and
      // not changed during the loop.
      Send<FB::StreamDataArrivedEvent>("data", m_strBody.data() + nPos, nLength, nPos, fProgress);
    }
    setCompleted(true);
    Send<FB::StreamCompletedEvent>("completed", true);
    Finish();
  }

  void Finish() {
    setOpen(false);
    Send<FB::StreamDestroyedEvent>("destroyed");
    Send<FB::DetachedEvent>("detached");
  }

  CPageHost* m_pHost;
  std::weak_ptr<FB::PluginEventSink> m_wpSink;
  std::string m_strBody;
  bool m_bClosed = false;
};

// The browser as one page object sees it.
class CHostBrowser : public FB::BrowserHost {
 public:
  explicit CHostBrowser(CPageHost* pHost) : m_pHost(pHost) {}

  FB::BrowserStreamPtr createStream(const std::string& strURL, const FB::PluginEventSinkPtr& spSink, bool bCache,
                                    bool bSeekable, size_t nInternalBufferSize) override {
    if (!spSink) return nullptr;
    auto spStream = std::make_shared<CHostStream>(m_pHost, strURL, spSink, bCache, bSeekable, nInternalBufferSize);
    // Like a browser, the stream starts once the page object's call has returned.
    std::weak_ptr<CHostStream> wpStream = spStream;
    // The task holds the stream weakly: if the page object drops the returned pointer before the
    // loop's next turn, the stream never begins and sends no event.
    m_pHost->m_objRunLoop.PostTask([wpStream] {
      if (auto sp = wpStream.lock()) sp->Begin();
    });
    return spStream;
  }

  void freeRetainedObjects() override { ++m_pHost->m_nFreeRetainedCalls; }

  // Starts a repeating timer and returns this page's own number for it. Numbers start at 1, so 0
  // can mean that no timer was made, as for an interval of zero or less or an empty callback.
  int scheduleTimer(std::chrono::milliseconds tdInterval, std::function<void()> fnFired) override {
    if (tdInterval.count() <= 0 || !fnFired) return 0;
    const CRunLoop::TimerId id = m_pHost->m_objRunLoop.AddTimer(tdInterval, tdInterval, std::move(fnFired));
    const int nTimerId = m_nNextTimerId++;
    m_mapTimers[nTimerId] = id;
    return nTimerId;
  }

  // A number that is unknown or already cancelled is ignored, so cancelling twice does no harm.
  void cancelTimer(int nTimerId) override {
    const auto it = m_mapTimers.find(nTimerId);
    if (it == m_mapTimers.end()) return;
    m_pHost->m_objRunLoop.CancelTimer(it->second);
    m_mapTimers.erase(it);
  }

  ~CHostBrowser() override {
    // A page that forgot its timers must not be called after it has gone.
    for (const auto& [nTimerId, id] : m_mapTimers) m_pHost->m_objRunLoop.CancelTimer(id);
  }

 private:
  CPageHost* m_pHost;
  std::map<int, CRunLoop::TimerId> m_mapTimers;
  int m_nNextTimerId = 1;
};

// Loads the library, applies the test settings and only then initializes the module, so that
// Initialize runs with them in place. On failure it returns null with strError set.
std::unique_ptr<CPageHost> CPageHost::Create(const Options& rOptions, std::string& strError) {
  std::unique_ptr<CPluginLibrary> pLibrary = CPluginLibrary::Load(rOptions.strPluginPath, strError);
  if (!pLibrary) return nullptr;
  std::unique_ptr<CPageHost> pHost(new CPageHost(std::move(pLibrary)));
  if (!pHost->m_objRunLoop.IsValid()) {
    strError = "cannot make the run loop";
    return nullptr;
  }
  if (rOptions.strProgramDir) pHost->Module().SetProgramDirForTesting(rOptions.strProgramDir->c_str());
  pHost->Module().SetMachineAppSupportDirForTesting(
      rOptions.strMachineAppSupportDir.value_or(platform::MachineAppSupportDir()).c_str());
  // The caller's option wins over the port from the platform's test settings; 0 is passed when
  // neither gives one.
  pHost->Module().SetLibrarianPortForTesting(
      rOptions.nLibrarianPort.value_or(platform::LibrarianPortForTesting().value_or(0)));
  pHost->Module().SetFirstGamePortForTesting(
      rOptions.nFirstGamePort.value_or(platform::FirstGamePortForTesting().value_or(0)));
  pHost->Module().Initialize();
  // Set only after Initialize: when the run loop is not valid, the destructor must not shut down a
  // module that was never started.
  pHost->m_bModuleStarted = true;
  return pHost;
}

CPageHost::CPageHost(std::unique_ptr<CPluginLibrary> pLibrary) : m_pLibrary(std::move(pLibrary)) {}

// Takes things down in dependency order: pages, scripting objects, fetch threads, queued tasks,
// then the module. The threads are joined before the queue is run out because each posts its
// result as its last act. A fetch still running delays the join until it returns.
CPageHost::~CPageHost() {
  // The ids are copied first because DestroyPage erases from the map being walked.
  std::vector<std::string> vecIds;
  for (const auto& [strId, page] : m_mapPages) vecIds.push_back(strId);
  for (const std::string& strId : vecIds) DestroyPage(strId);
  m_mapScripts.clear();
  for (std::thread& thread : m_vecFetchThreads) thread.join();
  m_vecFetchThreads.clear();
  // Tasks still queued may hold objects of the library; run them out before it goes.
  m_objRunLoop.RunFor(std::chrono::milliseconds(0));
  if (m_bModuleStarted) Module().Shutdown();
}

// The pointer leads into the map's own entry, so it is good only until DestroyPage erases that
// page.
CPageHost::Page* CPageHost::FindPage(const std::string& strId) {
  const auto it = m_mapPages.find(strId);
  return it == m_mapPages.end() ? nullptr : &it->second;
}

FB::PluginCorePtr CPageHost::GetPage(const std::string& strId) const {
  const auto it = m_mapPages.find(strId);
  return it == m_mapPages.end() ? nullptr : it->second.spPlugin;
}

bool CPageHost::CreatePage(const std::string& strId, const std::string& strMimetype, const FB::VariantMap& mapParams,
                           std::string& strError) {
  // DestroyPage leaves the scripting object in its map, so the id of a destroyed page stays taken
  // for as long as that entry remains.
  if (m_mapPages.count(strId) != 0 || m_mapScripts.count(strId) != 0) {
    strError = "a page object '" + strId + "' exists already";
    return false;
  }
  FB::PluginCorePtr spPlugin = Module().CreatePlugin(strMimetype);
  if (!spPlugin) {
    strError = "the plug-in made no page object";
    return false;
  }
  Page& page = m_mapPages[strId];
  page.spPlugin = spPlugin;
  page.spBrowser = std::make_shared<CHostBrowser>(this);
  // The host is set before the parameters and before the scripting object is fetched, so the page
  // object can already reach its browser in both calls.
  spPlugin->SetHost(page.spBrowser);
  spPlugin->setParams(mapParams);
  // The page script holds the scripting object from the start.
  m_mapScripts[strId] = spPlugin->getRootJSAPI();
  return true;
}

// Moves the page out of the map before telling it anything, so a lookup of the id made from its
// handlers finds no half-destroyed page. A page with a window gets its detach event first, while
// that window is still set.
bool CPageHost::DestroyPage(const std::string& strId) {
  auto it = m_mapPages.find(strId);
  if (it == m_mapPages.end()) return false;
  Page page = std::move(it->second);
  m_mapPages.erase(it);
  if (page.pWindow) {
    FB::DetachedEvent objEvent;
    page.spPlugin->HandleEvent(&objEvent, page.pWindow.get());
    page.spPlugin->ClearWindow();
  }
  page.spPlugin->shutdown();
  // Released ahead of the local page's other members, so the window and the browser still exist if
  // the page object is destroyed here.
  page.spPlugin.reset();
  return true;
}

// Sets the window, sends the attach event, then marks the page object ready. The result is the
// event's answer, so false can also mean that the window was attached but the handler declined; an
// unknown page or a second window gives false with nothing changed.
bool CPageHost::AttachWindow(const std::string& strId, int nWidth, int nHeight) {
  Page* pPage = FindPage(strId);
  if (pPage == nullptr || pPage->pWindow) return false;
  pPage->pWindow = std::make_unique<FB::PluginWindow>(nWidth, nHeight);
  pPage->spPlugin->SetWindow(pPage->pWindow.get());
  FB::AttachedEvent objEvent;
  const bool bAnswer = pPage->spPlugin->HandleEvent(&objEvent, pPage->pWindow.get());
  pPage->spPlugin->setReady();
  return bAnswer;
}

// The event goes out while the window is still set, and ClearWindow comes before the reset so that
// the page object is not left with a pointer to a deleted window. The page itself stays and can be
// given a new window.
bool CPageHost::DetachWindow(const std::string& strId) {
  Page* pPage = FindPage(strId);
  if (pPage == nullptr || !pPage->pWindow) return false;
  FB::DetachedEvent objEvent;
  const bool bAnswer = pPage->spPlugin->HandleEvent(&objEvent, pPage->pWindow.get());
  pPage->spPlugin->ClearWindow();
  pPage->pWindow.reset();
  return bAnswer;
}

// Changes the size and tells the page object, but draws nothing; the pixel buffer follows at the
// next ShowWindow.
bool CPageHost::ResizeWindow(const std::string& strId, int nWidth, int nHeight) {
  Page* pPage = FindPage(strId);
  if (pPage == nullptr || !pPage->pWindow) return false;
  pPage->pWindow->setWindowSize(nWidth, nHeight);
  FB::ResizedEvent objEvent;
  return pPage->spPlugin->HandleEvent(&objEvent, pPage->pWindow.get());
}

// Sends one mouse event and returns the handler's answer, or false without a window. nButton is
// read by kind: a button for down and up, unused for a move, and the scroll amount for a scroll.
bool CPageHost::InjectMouse(const std::string& strId, MouseKind eKind, int nX, int nY, int nButton) {
  Page* pPage = FindPage(strId);
  if (pPage == nullptr || !pPage->pWindow) return false;
  FB::PluginWindow* pWindow = pPage->pWindow.get();
  const auto eButton = static_cast<FB::MouseDownEvent::MouseButton>(nButton);
  switch (eKind) {
    case MouseKind::kDown: {
      FB::MouseDownEvent objEvent(eButton, nX, nY);
      return pPage->spPlugin->HandleEvent(&objEvent, pWindow);
    }
    case MouseKind::kUp: {
      FB::MouseUpEvent objEvent(static_cast<FB::MouseUpEvent::MouseButton>(nButton), nX, nY);
      return pPage->spPlugin->HandleEvent(&objEvent, pWindow);
    }
    case MouseKind::kMove: {
      FB::MouseMoveEvent objEvent(nX, nY);
      return pPage->spPlugin->HandleEvent(&objEvent, pWindow);
    }
    case MouseKind::kScroll: {
      FB::MouseScrollEvent objEvent(nX, nY, 0.0, nButton);
      return pPage->spPlugin->HandleEvent(&objEvent, pWindow);
    }
  }
  // Reached only by a value outside the four kinds.
  return false;
}

// The host has a single key code, so it fills both code arguments of the event. A key-up carries
// the character too.
bool CPageHost::InjectKey(const std::string& strId, KeyKind eKind, unsigned int uKeyCode, unsigned int uCharacter) {
  Page* pPage = FindPage(strId);
  if (pPage == nullptr || !pPage->pWindow) return false;
  if (eKind == KeyKind::kDown) {
    FB::KeyDownEvent objEvent(uKeyCode, uKeyCode, uCharacter);
    return pPage->spPlugin->HandleEvent(&objEvent, pPage->pWindow.get());
  }
  FB::KeyUpEvent objEvent(uKeyCode, uKeyCode, uCharacter);
  return pPage->spPlugin->HandleEvent(&objEvent, pPage->pWindow.get());
}

// Replaces the URL's whole set of options; nothing is merged with an earlier one.
void CPageHost::SetStreamOptions(const std::string& strURL, const StreamOptions& rOptions) {
  m_mapStreamOptions[strURL] = rOptions;
}

// Looks for the URL's own entry, then for one shared entry in the same map, and otherwise returns
// default-constructed options.
CPageHost::StreamOptions CPageHost::GetStreamOptions(const std::string& strURL) const {
  auto it = m_mapStreamOptions.find(strURL);
  if (it == m_mapStreamOptions.end()) it = m_mapStreamOptions.find("");
  return it == m_mapStreamOptions.end() ? StreamOptions() : it->second;
}

// Calls a method on the page's scripting object, which is looked up apart from the page and so can
// still be called after DestroyPage. The local pointer holds the object through the call. Only
// FB::script_error becomes an error text; another exception type passes on to the caller.
CPageHost::CallResult CPageHost::Call(const std::string& strId, const std::string& strMethod,
                                      const FB::VariantList& args) {
  CallResult objResult;
  const auto it = m_mapScripts.find(strId);
  const FB::JSAPIPtr spScript = it == m_mapScripts.end() ? nullptr : it->second;
  if (!spScript) {
    objResult.strError = "no scripting object for '" + strId + "'";
    return objResult;
  }
  try {
    objResult.value = spScript->Invoke(strMethod, args);
    // Set after Invoke returns, so a throw leaves the result marked as failed.
    objResult.bOk = true;
  } catch (const FB::script_error& e) {
    objResult.strError = e.what();
  }
  return objResult;
}

bool CPageHost::RunUntil(const std::function<bool()>& fnDone, std::chrono::milliseconds tdTimeout) {
  // The predicate may watch another thread's work: wake up to look at it.
  const CRunLoop::TimerId idTick =
      m_objRunLoop.AddTimer(std::chrono::milliseconds(10), std::chrono::milliseconds(10), [] {});
  const bool bDone = m_objRunLoop.RunUntil(fnDone, tdTimeout);
  m_objRunLoop.CancelTimer(idTick);
  return bDone;
}

// Adds one line of URL, event name and answer, such as the URL followed by " data -> true".
void CPageHost::RecordStreamEvent(const std::string& strURL, const char* szEvent, bool bAnswer) {
  m_vecStreamEvents.push_back(strURL + " " + szEvent + " -> " + (bAnswer ? "true" : "false"));
}

// Runs the blocking fetch on a thread of its own and posts fnDone to the loop, so the callback
// always runs where the loop runs. The thread object stays in the list, even when finished, until
// the destructor joins it.
void CPageHost::StartFetch(const std::string& strURL, std::function<void(bool, std::string, std::string)> fnDone) {
  CRunLoop* pLoop = &m_objRunLoop;
  m_vecFetchThreads.emplace_back([pLoop, strURL, fnDone = std::move(fnDone)]() mutable {
    std::string strBody;
    std::string strError;
    const bool bOk = platform::FetchURL(strURL, strBody, strError);
    pLoop->PostTask(
        [fnDone = std::move(fnDone), bOk, strBody = std::move(strBody), strError = std::move(strError)]() mutable {
          fnDone(bOk, std::move(strBody), std::move(strError));
        });
  });
}

// Brings the page's pixel buffer up to date and lends it to fnShow. It fails, with strError set
// and fnShow not called, when there is no page, no window or no area.
bool CPageHost::ShowWindow(const std::string& strId, const std::function<void(const vl::PixelTarget&)>& fnShow,
                           std::string& strError) {
  Page* pPage = FindPage(strId);
  if (pPage == nullptr || !pPage->pWindow) {
    strError = "no window for '" + strId + "'";
    return false;
  }
  const int nWidth = pPage->pWindow->getWindowWidth();
  const int nHeight = pPage->pWindow->getWindowHeight();
  if (nWidth <= 0 || nHeight <= 0) {
    strError = "the window of '" + strId + "' has no area";
    return false;
  }
  // The layer draws into the window's own pixels: what changed since its last draw, or all
  // of it at a new size (transparent where it shows nothing, as the page behind the plug-in).
  const bool bSameSize = pPage->nPixelsWidth == nWidth && pPage->nPixelsHeight == nHeight;
  if (!bSameSize) {
    // Four bytes to a pixel: a window of 200 by 100 takes 80000 bytes, all zero at first.
    pPage->vecPixels.assign(static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight) * 4, 0);
    pPage->nPixelsWidth = nWidth;
    pPage->nPixelsHeight = nHeight;
  }
  const FB::PluginLayerPtr& spLayer = pPage->pWindow->getLayer();
  if (spLayer) {
    // The last argument allows a partial draw, which is right only over an earlier draw at the
    // same size; a fresh or cleared buffer needs all of it. The row length here is in pixels,
    // unlike the byte count given to PixelTarget below: 200 against 800 for a width of 200.
    spLayer->Draw(reinterpret_cast<uint32_t*>(pPage->vecPixels.data()), nWidth, nHeight, nWidth,
                  bSameSize && pPage->bPixelsDrawn);
    pPage->bPixelsDrawn = true;
  } else {
    // Without a layer the old picture is wiped, and the cleared flag makes the next layer draw in
    // full.
    std::fill(pPage->vecPixels.begin(), pPage->vecPixels.end(), uint8_t{0});
    pPage->bPixelsDrawn = false;
  }
  // The buffer now holds the current picture, so the redraw requests gathered so far are taken and
  // dropped.
  pPage->pWindow->takeInvalidations();
  // The target points into the page's own buffer, so fnShow must copy what it wants to keep: the
  // next call may overwrite or reallocate it.
  fnShow(vl::PixelTarget{pPage->vecPixels.data(), nWidth, nHeight, static_cast<size_t>(nWidth) * 4,
                         vl::PixelOrder::kBGRA, false});
  return true;
}

// Copies the window's pixels into the caller's image, which is resized only when its size differs,
// so one image can serve for many calls.
bool CPageHost::ComposeWindow(const std::string& strId, vl::CImage& rImage, std::string& strError) {
  return ShowWindow(
      strId,
      [&rImage](const vl::PixelTarget& rPixels) {
        if (rImage.nWidth != rPixels.nWidth || rImage.nHeight != rPixels.nHeight)
          rImage.Resize(rPixels.nWidth, rPixels.nHeight);
        vl::CDrawContext(rImage.Target())
            .CopyBGRA(rPixels.pBase, rPixels.nWidth, rPixels.nHeight, rPixels.nBytesPerRow, false, 0, 0);
      },
      strError);
}

// Composes into a temporary image and writes it as a PNG. A missing window is reported by
// ComposeWindow; a failed write is reported with the system's text for the error number.
bool CPageHost::SaveSnapshot(const std::string& strId, const std::string& strPath, std::string& strError) {
  vl::CImage image;
  if (!ComposeWindow(strId, image, strError)) return false;
  int nError = 0;
  if (!vl::CCompositor::WritePng(image, strPath, nError)) {
    strError = "cannot write '" + strPath + "': " + std::strerror(nError);
    return false;
  }
  return true;
}

// Empty when the page, its window or the window's layer is missing, which keeps that case apart
// from a layer with nothing to describe.
std::optional<std::string> CPageHost::DescribeLayers(const std::string& strId) {
  Page* pPage = FindPage(strId);
  if (pPage == nullptr || !pPage->pWindow || !pPage->pWindow->getLayer()) return std::nullopt;
  return pPage->pWindow->getLayer()->Describe();
}
