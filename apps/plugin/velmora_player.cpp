/*
 * Starts and stops what the module's page objects share, namely logging and the core library, and
 * routes events of the inert page object to its virtual handlers. Each start needs its stop, which
 * undoes the steps in reverse order.
 */
#include "apps/plugin/velmora_player.h"

#include "common/logging/log_output.h"
#include "common/logging/logger_impl.h"
#include "core/velmora_lib.h"
#include "platform/plugin/plugin_event_map.h"

CLogSource SPL("Velmora Player Plugin", LVL_INFO);

CLoggerImpl* VelmoraPlayer::s_pLogger = nullptr;

void VelmoraPlayer::StaticInitialize() {
  s_pLogger = new CLoggerImpl();
  CLogOutput_Std::InstallStdOut(10, 0, 6, 50, false);
  // A failure is reported by the library itself; page objects then answer their neutral results.
  CVelmoraLib::InitLibrary();
}

// The library goes first, while the logger and its output still exist for anything it logs on the
// way down.
void VelmoraPlayer::StaticDeinitialize() {
  CVelmoraLib::CleanupLibrary();
  CLogOutput_Std::UninstallStdOut();
  delete s_pLogger;
  s_pLogger = nullptr;
}

// The map is built once and shared by all instances; its pointers name virtual methods, so a
// subclass's override is the one called.
bool VelmoraPlayer::HandleEvent(FB::PluginEvent* pEvent, FB::PluginEventSource* pSource) {
  static const FB::PluginEventMap<VelmoraPlayer> kEventMap{
      FB::OnEvent(&VelmoraPlayer::onMouseDown),      FB::OnEvent(&VelmoraPlayer::onMouseUp),
      FB::OnEvent(&VelmoraPlayer::onMouseMove),      FB::OnEvent(&VelmoraPlayer::onWindowAttached),
      FB::OnEvent(&VelmoraPlayer::onWindowDetached),
  };
  return kEventMap.Dispatch(*this, pEvent, pSource);
}

// The scripting object holds the page object only weakly, so a script that keeps it does not keep
// the page object alive.
FB::JSAPIPtr VelmoraPlayer::createJSAPI() {
  return std::make_shared<VelmoraPlayerAPI>(FB::ptr_cast<VelmoraPlayer>(shared_from_this()), m_host);
}
