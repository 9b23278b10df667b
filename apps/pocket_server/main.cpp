// velmora_pocket_server CONTROL_PORT LIBRARIAN_PORT MEMCACHE_ADDRESS
//
// Hosts one pocket server: connects to the controller that listens on 127.0.0.1 at
// CONTROL_PORT, installs content through the librarian service on 127.0.0.1 at
// LIBRARIAN_PORT (never launching it) and publishes the pocket information to the memcache
// server at MEMCACHE_ADDRESS ("host:port"). Runs until the server stops listening (after
// "stop_pocket", a suspend or a failure) or until SIGINT or SIGTERM.
// Exit status 0 after such an end, 2 for bad arguments, 1 when the server cannot be made.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/pocket_server/pocket_server_args.h"
#include "common/logging/log.h"
#include "common/logging/log_output.h"
#include "common/logging/logger_impl.h"
#include "common/logging/verify.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"
#include "core/pocket/pocket_server_gateway.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "platform/run_loop.h"

CLogSource GAME("Velmora Pocket Server", 7);

namespace {

// How long the server waits for the librarian's answer to one request.
constexpr std::chrono::seconds kLibrarianTimeout{10};
// How often the host looks whether the server has stopped listening.
constexpr CRunLoop::Duration kEndCheckInterval{100};

int RunPocketServer(int nControlPort, int nLibrarianPort, const CBWString& strMemCacheAddress) {
  CVelmoraLib::Scope libraryScope;
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  // Taken before anything connects: a peer may act on the connection (and its owner send a
  // stop signal) at once, and a signal that came while the server was made still ends the
  // program as any stop does.
  CRunLoop objRunLoop;
  if (BW_CHECK_FAILED(objRunLoop.IsValid())) return 1;
  if (BW_CHECK_FAILED(objRunLoop.HandleStopSignals())) return 1;
  CLibrarianUserPtr spLibrarian =
      CLibrarianUser::Create(nLibrarianPort, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                             std::chrono::duration_cast<CLibrarianUser::Duration>(kLibrarianTimeout));
  if (BW_CREATE_FAILED(spLibrarian)) return 1;
  CPocketServerGatewayPtr spGateway = CPocketServerGateway::Create(nControlPort, spLibrarian, strMemCacheAddress);
  if (BW_CREATE_FAILED(spGateway)) return 1;
  BW_LOG_INFO(GAME, "Pocket server connected to the controller on port %d", nControlPort);
  objRunLoop.AddTimer(kEndCheckInterval, kEndCheckInterval, [&] {
    if (spGateway->HasListenThreadEnded()) objRunLoop.Stop();
  });
  objRunLoop.Run();
  if (objRunLoop.StopSignal() != 0) BW_LOG_INFO(GAME, "Stopping on signal %d", objRunLoop.StopSignal());
  spGateway.reset();
  BW_LOG_INFO(GAME, "Pocket server ended");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto* pLogger = new CLoggerImpl();
  CLogOutput_Std::Install(10, 0, 6, 50, false);
  BW_LOG_INFO(GAME, "velmora_pocket_server - Velmora version %s",
              CVLVersion::GetVelmoraLibVersion().ToString().c_str());
  int nStatus = 2;
  PocketServerArgs objArgs;
  if (!ParsePocketServerArgs(argc, argv, objArgs)) {
    BW_LOG_ERROR(GAME, "Usage: velmora_pocket_server CONTROL_PORT LIBRARIAN_PORT MEMCACHE_ADDRESS");
  } else {
    nStatus = RunPocketServer(objArgs.nControlPort, objArgs.nLibrarianPort, objArgs.strMemCacheAddress);
  }
  CLogOutput_Std::Uninstall();
  delete pLogger;
  return nStatus;
}
