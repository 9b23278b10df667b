// What a benchmark of the release librarian service holds for its whole run, and the
// petitions it files as the page does: its scratch folder, the tests' warehouse that serves
// its products, the service of the round (one at a time, each in a scratch home of its own),
// and why the last step failed. A benchmark's own fixture derives from it.
//
// Benchmark thread only; a petition's thread reports to it through Petition's own watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bench/bench_environment.h"
#include "bench/librarian_service.h"
#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "tests/support/test_warehouse.h"

namespace velmora_bench {

// How often a petition's thread asks for its status (the plug-in asks every second; the
// figures are the service's, not the page's).
inline constexpr std::chrono::milliseconds kPetitionPollInterval{10};
// How long a petition may take before the round counts as failed.
inline constexpr std::chrono::seconds kPetitionBound{600};

// The petition thread's reports, for the benchmark thread.
struct PetitionWatch {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CChangePlanStatus> status;

  static bool Callback(void* pContext, const CChangePlanStatus& rStatus) {
    auto* pWatch = static_cast<PetitionWatch*>(pContext);
    std::lock_guard<std::mutex> lock(pWatch->mutex);
    pWatch->status = rStatus;
    pWatch->cv.notify_all();
    return true;
  }
  // Waits until the petition reaches eState or FINISHED (true), or ERROR or the bound (false).
  bool WaitFor(ChangeState eState) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, kPetitionBound, [&] {
      return status && (status->GetState() == eState || status->GetState() == CHANGE_STATE_FINISHED ||
                        status->GetState() == CHANGE_STATE_ERROR);
    });
    return status && (status->GetState() == eState || status->GetState() == CHANGE_STATE_FINISHED);
  }
};

// Files a petition with its own petition thread and waits for the state (see WaitFor).
template <class TRequest, class... TArgs>
bool Petition(const CLibrarianUserPtr& spUser, ChangeState eState, TArgs&&... args) {
  PetitionWatch watch;
  CLibrarianPetitionRequestThread thread;
  thread.Start(spUser, TRequest::Create(std::forward<TArgs>(args)...), &PetitionWatch::Callback, &watch, 0,
               kPetitionPollInterval);
  const bool bOk = watch.WaitFor(eState);
  thread.Stop();
  return bOk;
}

struct LibrarianBenchFixture {
  std::filesystem::path dir;
  std::unique_ptr<velmora_test::TestWarehouse> spWarehouse;
  std::unique_ptr<LibrarianService> spService;
  int nRun = 0;
  std::string strError;

  // The run begun: its scratch folder made (szName and the process ID), the proxy variables
  // taken away (every server is on loopback) and the library set up; false when it is not.
  bool Begin(const char* szName) {
    dir = MakeScratchFolder(szName);
    UnsetProxyVariables();
    return CVelmoraLib::InitLibrary();
  }

  // Keeps the reason; false, for a return.
  bool Fail(const std::string& strWhy) {
    strError = strWhy;
    return false;
  }

  // A new scratch path below the fixture's folder: "runs/<szWhat><n>".
  std::filesystem::path NextScratch(const char* szWhat) {
    return dir / "runs" / (std::string(szWhat) + std::to_string(++nRun));
  }

  // A scratch home whose content root trusts the warehouse's CA, and the service program
  // started in it, its log in home/librarian.log.
  bool StartServiceIn(const std::filesystem::path& home, const std::string& strProgram) {
    LibrarianService::UseScratchHome(home, spWarehouse->CAFile());
    spService = std::make_unique<LibrarianService>(strProgram);
    return spService->Start(home / "librarian.log", strError);
  }

  void StopService() {
    if (spService) spService->Stop();
    spService.reset();
  }

  // Cost, then authorized install of the release from the warehouse, through the service.
  bool InstallThroughService(const std::string& strProduct, const std::string& strVersion) {
    const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
    if (!spUser) return false;
    const CCWProductRef objRef =
        CCWProductRef::CreateForRelease(CBWString(strProduct.c_str()), CVLVersion(CBWString(strVersion.c_str())));
    const CCWConnectData objConnect(CBWString("127.0.0.1"), spWarehouse->WarehousePort(), CProxyCredentials());
    return Petition<CLibrarianReq_StatusOfInstallCWProductRef>(spUser, CHANGE_STATE_READY_TO_START, objRef,
                                                               objConnect) &&
           Petition<CLibrarianReq_AuthorizeInstallCWProductRef>(spUser, CHANGE_STATE_FINISHED, objRef, objConnect,
                                                                false);
  }

  // The service stopped, the warehouse ended and the scratch folder removed (unless kept).
  void CleanUp() {
    StopService();
    spWarehouse.reset();
    RemoveUnlessKept(dir);
  }
};

}  // namespace velmora_bench
