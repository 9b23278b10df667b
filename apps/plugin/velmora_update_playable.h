// VelmoraUpdatePlayable: the page object that brings one game's installed content up to
// date. It downloads the update descriptor named by the parameter "data", files a
// status-of-install petition with the librarian for the descriptor's product pointer and
// warehouse, and keeps the latest change-plan status; "startUpdating" replaces the
// petition with an authorize-install petition. The page polls the scripting object.
//
// Threads: the browser's main thread runs the events, createJSAPI and every scripting
// call; the petition thread calls ChangePlanStatusCallback, which only assigns the status
// under m_mutexStatus. Every other field belongs to the main thread. Stopping the
// petition thread (StartUpdate, destructor) waits for the librarian exchange in progress.
#pragma once

#include <mutex>

#include "common/text/bw_string.h"
#include "core/plugin_gateway/vud_loader.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_user.h"
#include "platform/plugin/browser_stream.h"
#include "platform/plugin/jsapi_auto.h"
#include "platform/plugin/plugin_core.h"
#include "platform/plugin/plugin_events.h"

class VelmoraUpdatePlayableAPI;

class VelmoraUpdatePlayable : public FB::PluginCore {
 public:
  VelmoraUpdatePlayable() = default;
  ~VelmoraUpdatePlayable() override;

  bool HandleEvent(FB::PluginEvent* pEvent, FB::PluginEventSource* pSource) override;
  FB::JSAPIPtr createJSAPI() override;
  virtual bool IsWindowless() { return false; }

  virtual bool onMouseDown(FB::MouseDownEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onMouseUp(FB::MouseUpEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onMouseMove(FB::MouseMoveEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onWindowAttached(FB::AttachedEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onWindowDetached(FB::DetachedEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onStreamAttached(FB::AttachedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamDetached(FB::DetachedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamCreated(FB::StreamCreatedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamDestroyed(FB::StreamDestroyedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamFailedOpen(FB::StreamFailedOpenEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamOpened(FB::StreamOpenedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamDataArrived(FB::StreamDataArrivedEvent* pEvent, FB::BrowserStream* pStream);
  virtual bool onStreamCompleted(FB::StreamCompletedEvent* pEvent, FB::BrowserStream* pStream) { return true; }

  // Reads "data" and asks the browser for the descriptor's stream (first attachment only).
  bool Initialize();
  // Builds the librarian client and both petition requests and starts the petition thread.
  bool StartLibrarianThread();
  static bool ChangePlanStatusCallback(void* pContext, const CChangePlanStatus& rStatus);
  // Switches to the authorize-install petition (or records the wish until the
  // descriptor is read).
  bool StartUpdate();
  bool ShouldUpdate();
  bool IsReady();
  bool HasFinished();
  bool HasErrors();
  bool GetChangeCost(CChangeCost& rCost);
  // The counts, each at most its cost (what a page shows of them).
  bool GetChangeProgress(CChangeProgress& rProgress);
  // Percent done as the page shows it: 100 once finished, at most 100 before, and never less
  // than it showed before, since the counts give back the bytes of a transfer thrown away.
  unsigned int GetProgressPercent();

 private:
  FB::BrowserStreamPtr m_spBrowserStream;
  VelmoraUpdatePlayableAPI* m_pJSObject = nullptr;  // owned by m_rootJSAPI
  CBWString m_strStreamURL;
  CVUDLoader m_objVUDLoader;
  bool m_bLoadStarted = false;
  bool m_bVUDParsed = false;
  bool m_bStartUpdating = false;
  CLibrarianBasePtr m_spLibrarian;
  CLibrarianReq_StatusOfInstallCWProductRefPtr m_spStatusRequest;
  CLibrarianReq_AuthorizeInstallCWProductRefPtr m_spAuthorizeRequest;
  CLibrarianPetitionRequestThread m_objLibrarianThread;
  std::mutex m_mutexStatus;
  CChangePlanStatus m_objStatus;  // guarded by m_mutexStatus
  unsigned int m_uProgressShown = 0;
};

class VelmoraUpdatePlayableAPI : public FB::JSAPIAuto {
 public:
  VelmoraUpdatePlayableAPI(std::weak_ptr<VelmoraUpdatePlayable> wpPlugin, FB::BrowserHostPtr spHost);

  bool Method_isPlayerVersionSupported(const std::string& strRequired);
  std::string Method_getPlayerVersion();
  bool Method_isReady();
  bool Method_shouldUpdate();
  bool Method_startUpdating();
  // Percent done, 0 to 100, never less than an earlier answer.
  unsigned int Method_getProgress();
  // The low 32 bits of each count.
  unsigned int Method_getBytesToDownload();
  unsigned int Method_getBytesToInstall();
  unsigned int Method_getBytesDownloaded();
  unsigned int Method_getBytesInstalled();
  bool Method_hasFinished();
  bool Method_hasErrors();

 private:
  std::weak_ptr<VelmoraUpdatePlayable> m_wpPlugin;
  FB::BrowserHostPtr m_spHost;
};
