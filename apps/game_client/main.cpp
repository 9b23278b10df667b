// velmora_game_client: started by the browser plug-in with one argument, the decimal
// loopback port on which the plug-in listens. Runs one game for one page.
#include "apps/game_client/game_client_app.h"
#include "common/logging/log_output.h"
#include "common/logging/logger_impl.h"
#include "common/logging/verify.h"
#include "core/velmora_lib.h"
#include "platform/run_loop.h"

int main(int argc, char** argv) {
  CLoggerImpl* pLogger = new CLoggerImpl();
  CLogOutput_Std::Install(10, 0, 6, 50, false);
  BW_CALL_FAILED(CVelmoraLib::InitLibrary());
  {
    CRunLoop objRunLoop;
    if (objRunLoop.IsValid()) {
      objRunLoop.HandleStopSignals();
      CGameClientApp objApp(objRunLoop);
      objApp.DidFinishLaunching(CGameClientApp::JoinCommandLine(argc, argv));
      objRunLoop.Run();
      objApp.WillTerminate();
    }
  }
  CVelmoraLib::CleanupLibrary();
  CLogOutput_Std::Uninstall();
  delete pLogger;
  return 0;
}
