// velmora_content_librarian: the background program that serves the librarian engine on
// 127.0.0.1:11112 until nobody has sent it anything for 30 seconds, until the engine asks to
// quit or reports a fatal error, or until it can no longer answer. It reads no arguments; the
// environment variable VELMORA_SAVE_LAYERS_GRACE_SECONDS sets how long a layer only saves
// keep outlives the last look that found a save needing it (two weeks by default).
// Exit status 0 after a normal shutdown, 255 when the endpoint or the engine cannot be made.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/logging/log.h"
#include "common/logging/log_output.h"
#include "common/logging/logger_impl.h"
#include "common/logging/verify.h"
#include "core/librarian/content_librarian.h"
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

// The environment variable that sets how long a layer only saves keep stays once no save is
// found needing it, in seconds (CContentLibrarian::m_tdSaveLayersGrace): a test's shorter
// grace, or 0 for none.
constexpr const char* kSaveLayersGraceVariable = "VELMORA_SAVE_LAYERS_GRACE_SECONDS";
// A grace longer than a century is no setting anybody means.
constexpr uint64_t kLongestSaveLayersGrace = 100ull * 366 * 24 * 60 * 60;

// The grace the environment sets, else the default; a value that is not a whole number of
// seconds (decimal digits alone) up to a century is refused, the log saying so.
std::chrono::seconds SaveLayersGrace() {
  const char* szValue = std::getenv(kSaveLayersGraceVariable);
  const std::chrono::seconds tdDefault = CContentLibrarian::kDefaultSaveLayersGrace;
  if (szValue == nullptr) return tdDefault;
  const std::string_view strValue(szValue);
  uint64_t uSeconds = 0;
  const auto [pEnd, ec] = std::from_chars(strValue.data(), strValue.data() + strValue.size(), uSeconds);
  if (strValue.empty() || strValue.find_first_not_of("0123456789") != std::string_view::npos || ec != std::errc() ||
      pEnd != strValue.data() + strValue.size() || uSeconds > kLongestSaveLayersGrace) {
    BW_LOG_ERROR(GAME, "Ignoring %s='%s': a number of seconds from 0 to %llu expected; the grace stays %lld seconds",
                 kSaveLayersGraceVariable, szValue, static_cast<unsigned long long>(kLongestSaveLayersGrace),
                 static_cast<long long>(tdDefault.count()));
    return tdDefault;
  }
  BW_LOG_INFO(GAME, "Layers only saves keep go %llu seconds after the last look that found a save needing them",
              static_cast<unsigned long long>(uSeconds));
  return std::chrono::seconds(static_cast<int64_t>(uSeconds));
}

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
      spLibrarian->m_tdSaveLayersGrace = SaveLayersGrace();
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
