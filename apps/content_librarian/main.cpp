// velmora_content_librarian: the background program that serves the librarian engine on
// 127.0.0.1:11112 until nobody has sent it anything for 30 seconds, until the engine asks to
// quit or reports a fatal error, or until it can no longer answer. It reads no arguments.
// Exit status 0 after a normal shutdown, 255 when the endpoint or the engine cannot be made.
#include <chrono>
#include <memory>

#include "common/logging/log.h"
#include "common/logging/log_output.h"
#include "common/logging/logger_impl.h"
#include "common/logging/verify.h"
#include "core/librarian_service/content_librarian_gateway.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"
#include "core/velmora_lib.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/process_limits.h"

// The idle time in milliseconds. Only the tests' own build of this program sets another
// value, so that the idle rule can be seen without waiting half a minute.
#ifndef VELMORA_LIBRARIAN_IDLE_TIMEOUT_MS
#define VELMORA_LIBRARIAN_IDLE_TIMEOUT_MS 30000
#endif
// The pause in milliseconds between two tries of a warehouse request that failed. Only a
// test build sets a shorter one, so that a test whose content can never be fetched sees the
// ten tries end without waiting half a minute.
#ifndef VELMORA_LIBRARIAN_WAREHOUSE_RETRY_DELAY_MS
#define VELMORA_LIBRARIAN_WAREHOUSE_RETRY_DELAY_MS 3000
#endif

CLogSource GAME("Content Librarian", 7);

namespace {

int RunLibrarian() {
  int nStatus = 0;
  // Any local process may open connections by the thousand; each costs a descriptor until
  // it completes its handshake or the handshake bound ends it.
  BW_LOG_INFO(GAME, "Open descriptor limit: %llu", static_cast<unsigned long long>(platform::RaiseOpenFileLimit()));
  CVelmoraLib::Scope libraryScope;
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  const CContentLocator objContentLocator(CVelmoraToolkit::GetSystemContentLocator());

  BW_LOG_INFO(GAME, "Creating librarian gateway");
  CContentLibrarianGatewayPtr spGateway =
      CContentLibrarianGateway::Create(objContentLocator, LAYER_MATCH_BY_HASH_THEN_NAME, true, false, -1);
  if (BW_CREATE_FAILED(spGateway)) {
    nStatus = -1;
  } else {
    CContentLibrarianPtr spLibrarian = spGateway->GetLibrarian();
    if (BW_IS_NULL(spLibrarian)) {
      nStatus = -1;
    } else {
      spGateway->SetIdleTimeout(std::chrono::milliseconds(VELMORA_LIBRARIAN_IDLE_TIMEOUT_MS));
      spLibrarian->m_tdPetitionTimeout = std::chrono::seconds(10);
      spLibrarian->m_tdWarehouseRetryDelay = std::chrono::milliseconds(VELMORA_LIBRARIAN_WAREHOUSE_RETRY_DELAY_MS);
      // A plan that no petition holds stays: the next client of the product finds its work.
      spLibrarian->m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
      // What an earlier run left behind (killed, or failed before it could clean up) goes
      // before any petition is taken; the folders are deleted on a lane of their own.
      spLibrarian->RemoveLeftoversOfEveryProduct();
      while (spGateway->IsRunning() && !spGateway->IsTimedOut()) spLibrarian->MainThreadUpdate();
      if (spGateway->IsRunning())
        BW_LOG_INFO(GAME, "Librarian timed out");
      else
        BW_LOG_INFO(GAME, "Librarian gateway stopped");
      // What the plans had under way ends, with the clean-up of what it made, while the
      // service still owns the product folders.
      spLibrarian->EndAllPlans();
    }
    // The engine reference first, then the gateway, which joins its listener before the
    // socket closes and drops the engine's last reference.
    spLibrarian.reset();
    spGateway.reset();
  }
  return nStatus;
}

}  // namespace

int main() {
  auto* pLogger = new CLoggerImpl();
  CLogOutput_Std::Install(10, 0, 6, 50, false);
  BW_LOG_INFO(GAME, "velmora_content_librarian - Velmora version %s",
              CVLVersion::GetVelmoraLibVersion().ToString().c_str());
  const int nStatus = RunLibrarian();
  CLogOutput_Std::Uninstall();
  delete pLogger;
  return nStatus;
}
