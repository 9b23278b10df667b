// CPageHost: a stand-in browser for the plug-in. It loads the plug-in library, creates
// page objects with their parameters, attaches windows, serves the streams they ask for
// from file:// and http(s):// URLs (with options per URL: piece size, whether the length
// is announced, failure to open, an empty body, a delay), calls scripting methods,
// injects mouse and key events and turns the run loop that delivers all of it.
//
// Everything runs on the thread that created the host (the "browser's main thread");
// downloads run on worker threads and come back through the run loop. Destroying the host
// destroys the page objects, stops the module and unloads the library.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/plugin/plugin_core.h"
#include "platform/plugin/plugin_library.h"
#include "platform/plugin/plugin_window.h"
#include "platform/render/vl_image.h"
#include "platform/run_loop.h"

class CHostBrowser;

class CPageHost {
 public:
  struct Options {
    std::string strPluginPath;
    // Where the plug-in looks for the programs it starts, in place of its own folder.
    std::optional<std::string> strProgramDir;
    // The machine-wide Application Support folder the plug-in uses; by default the one this
    // process uses (so a test's folder reaches the plug-in's own copy of the platform layer).
    std::optional<std::string> strMachineAppSupportDir;
    // The librarian service's port the plug-in uses, and the port its game pages start their
    // search for a game port at; by default the ones this process uses (the fixed ones,
    // unless a test moved them).
    std::optional<int> nLibrarianPort;
    std::optional<int> nFirstGamePort;
  };

  // How a stream of one URL is served.
  struct StreamOptions {
    size_t nPieceSize = 4096;     // bytes per data event
    bool bAnnounceLength = true;  // false: the stream's length reads 0
    bool bFailOpen = false;       // the stream fails to open
    bool bEmptyBody = false;      // the body is served empty
    int nDelayMs = 0;             // before the stream opens
  };

  // The answer of a scripting call: a value, or the script error the page would see.
  struct CallResult {
    bool bOk = false;
    FB::variant value;
    std::string strError;
  };

  enum class MouseKind { kDown, kUp, kMove, kScroll };
  enum class KeyKind { kDown, kUp };

  static std::unique_ptr<CPageHost> Create(const Options& rOptions, std::string& strError);
  ~CPageHost();
  CPageHost(const CPageHost&) = delete;
  CPageHost& operator=(const CPageHost&) = delete;

  const FB::PluginModule& Module() const { return m_pLibrary->Module(); }
  CRunLoop& RunLoop() { return m_objRunLoop; }

  bool CreatePage(const std::string& strId, const std::string& strMimetype, const FB::VariantMap& mapParams,
                  std::string& strError);
  // The scripting object stays with the host (as a page script may keep it) after the
  // page object goes, until the host goes.
  bool DestroyPage(const std::string& strId);
  FB::PluginCorePtr GetPage(const std::string& strId) const;

  // The answer of the page object to the window event.
  bool AttachWindow(const std::string& strId, int nWidth, int nHeight);
  bool DetachWindow(const std::string& strId);
  bool ResizeWindow(const std::string& strId, int nWidth, int nHeight);
  bool InjectMouse(const std::string& strId, MouseKind eKind, int nX, int nY, int nButton = 0);
  bool InjectKey(const std::string& strId, KeyKind eKind, unsigned int uKeyCode, unsigned int uCharacter = 0);

  // The page's window as the page shows it: its layer composited over transparent pixels,
  // the window's size. False (with the reason) without a window or area.
  bool ComposeWindow(const std::string& strId, vl::CImage& rImage, std::string& strError);
  // The same as a display shows it: the window's own pixels (BGRA, as the desktop's) are
  // handed to fnShow, without a copy, and are valid only during the call.
  bool ShowWindow(const std::string& strId, const std::function<void(const vl::PixelTarget&)>& fnShow,
                  std::string& strError);
  // The same, written as an RGBA PNG file (replaced in one step).
  bool SaveSnapshot(const std::string& strId, const std::string& strPath, std::string& strError);
  // The window's layer tree as JSON text; nothing when the page shows no layer.
  std::optional<std::string> DescribeLayers(const std::string& strId);

  // strURL empty: the options of every URL without its own.
  void SetStreamOptions(const std::string& strURL, const StreamOptions& rOptions);
  StreamOptions GetStreamOptions(const std::string& strURL) const;

  CallResult Call(const std::string& strId, const std::string& strMethod, const FB::VariantList& args);

  void RunFor(std::chrono::milliseconds tdTime) { m_objRunLoop.RunFor(tdTime); }
  // Tests the predicate at least every 10 ms (and after every event) until it holds or
  // the time has passed; true when it held.
  bool RunUntil(const std::function<bool()>& fnDone, std::chrono::milliseconds tdTimeout);

  // "<url> <event> -> true|false" for every stream event delivered, in order.
  const std::vector<std::string>& StreamEvents() const { return m_vecStreamEvents; }
  int FreeRetainedObjectsCalls() const { return m_nFreeRetainedCalls; }

 private:
  friend class CHostBrowser;
  friend class CHostStream;
  struct Page {
    FB::PluginCorePtr spPlugin;
    std::shared_ptr<CHostBrowser> spBrowser;
    std::unique_ptr<FB::PluginWindow> pWindow;
    // The window's pixels (BGRA) as its layer last drew them: the layer draws only what
    // changed into them, and snapshots copy them.
    std::vector<uint8_t> vecPixels;
    int nPixelsWidth = 0;
    int nPixelsHeight = 0;
    bool bPixelsDrawn = false;
  };

  CPageHost(std::unique_ptr<CPluginLibrary> pLibrary);
  Page* FindPage(const std::string& strId);
  void RecordStreamEvent(const std::string& strURL, const char* szEvent, bool bAnswer);
  // Runs the fetch on a worker thread and hands the result to the loop.
  void StartFetch(const std::string& strURL, std::function<void(bool, std::string, std::string)> fnDone);

  std::unique_ptr<CPluginLibrary> m_pLibrary;
  bool m_bModuleStarted = false;
  CRunLoop m_objRunLoop;
  std::map<std::string, Page> m_mapPages;
  std::map<std::string, FB::JSAPIPtr> m_mapScripts;  // kept after their page objects go
  std::map<std::string, StreamOptions> m_mapStreamOptions;
  std::vector<std::string> m_vecStreamEvents;
  std::vector<std::thread> m_vecFetchThreads;
  int m_nFreeRetainedCalls = 0;
};
