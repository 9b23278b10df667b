#include "apps/velmora_demo/librarian_steps.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/velmora_demo/demo_support.h"
#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_play_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the petition thread last reported, for the main thread.
struct PetitionWatch {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CChangePlanStatus> status;
  bool bBar = false;  // set before the thread starts

  static bool Callback(void* pContext, const CChangePlanStatus& rStatus) {
    auto* pWatch = static_cast<PetitionWatch*>(pContext);
    if (pWatch->bBar && rStatus.GetState() != CHANGE_STATE_UNKNOWN) PrintBar(rStatus);
    std::lock_guard<std::mutex> lock(pWatch->mutex);
    pWatch->status = rStatus;
    pWatch->cv.notify_all();
    return true;
  }
  // Waits for a status in one of the states; the last status seen either way.
  std::optional<CChangePlanStatus> WaitFor(const std::vector<ChangeState>& vecStates, Clock::duration tdBound) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, tdBound, [&] {
      if (!status) return false;
      for (ChangeState e : vecStates)
        if (status->GetState() == e) return true;
      return status->GetState() == CHANGE_STATE_ERROR || status->GetState() == CHANGE_STATE_BLOCKED;
    });
    return status;
  }

  static void PrintBar(const CChangePlanStatus& rStatus) {
    const CChangeCost& rCost = rStatus.GetCost();
    const CChangeProgress& rProgress = rStatus.GetProgress();
    const uint64_t uTotal = rCost.m_uBytesToDownload + rCost.m_uBytesToInstall;
    const uint64_t uDone = rProgress.m_uBytesDownloaded + rProgress.m_uBytesInstalled;
    const int nWidth = 30;
    const int nFilled = uTotal == 0 ? (rStatus.GetState() == CHANGE_STATE_FINISHED ? nWidth : 0)
                                    : static_cast<int>(std::min<uint64_t>(uDone, uTotal) * nWidth / uTotal);
    std::printf("\r  [%s%s] downloaded %llu/%llu B, installed %llu/%llu B %-12s",
                std::string(static_cast<size_t>(nFilled), '#').c_str(),
                std::string(static_cast<size_t>(nWidth - nFilled), '.').c_str(),
                static_cast<unsigned long long>(rProgress.m_uBytesDownloaded),
                static_cast<unsigned long long>(rCost.m_uBytesToDownload),
                static_cast<unsigned long long>(rProgress.m_uBytesInstalled),
                static_cast<unsigned long long>(rCost.m_uBytesToInstall),
                CChangePlanStatus::ConvertChangeStateToString(rStatus.GetState()).c_str());
    std::fflush(stdout);
  }
};

std::string StateText(const CChangePlanStatus& rStatus) {
  std::string str = CChangePlanStatus::ConvertChangeStateToString(rStatus.GetState()).c_str();
  if (rStatus.GetState() == CHANGE_STATE_BLOCKED)
    str +=
        std::string(" (") + CChangePlanStatus::ConvertBlockedReasonToString(rStatus.GetBlockedReason()).c_str() + ")";
  return str;
}

}  // namespace

bool RunLibrarianSteps(const LibrarianStepsInput& rInput) {
  const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  if (!spUser) {
    demo::Fail("cannot make the librarian client");
    return false;
  }
  // A release reference: every warehouse resolves it to the release's playable.
  const CCWProductRef objRef =
      CCWProductRef::CreateForRelease(CBWString(rInput.strProduct.data(), rInput.strProduct.size()),
                                      CVLVersion(CBWString(rInput.strRelease.data(), rInput.strRelease.size())));
  const CCWConnectData objConnect(CBWString(rInput.strHost.data(), rInput.strHost.size()), rInput.nPort,
                                  CProxyCredentials());

  std::printf("\n1. Status of install (the client starts the librarian service)\n");
  {
    PetitionWatch watch;
    CLibrarianPetitionRequestThread thread;
    auto spRequest = CLibrarianReq_StatusOfInstallCWProductRef::Create(objRef, objConnect);
    thread.Start(spUser, spRequest, &PetitionWatch::Callback, &watch, 0, 200ms);
    const auto status = watch.WaitFor({CHANGE_STATE_READY_TO_START, CHANGE_STATE_FINISHED}, rInput.tdBound);
    thread.Stop();
    if (!status || (status->GetState() != CHANGE_STATE_READY_TO_START && status->GetState() != CHANGE_STATE_FINISHED)) {
      demo::Fail("status of install: " + (status ? StateText(*status) : std::string("no answer")));
      return false;
    }
    const CChangeCost& rCost = status->GetCost();
    std::printf("  state %s; cost: %llu bytes to download, %llu to install, %llu to uninstall\n",
                StateText(*status).c_str(), static_cast<unsigned long long>(rCost.m_uBytesToDownload),
                static_cast<unsigned long long>(rCost.m_uBytesToInstall),
                static_cast<unsigned long long>(rCost.m_uBytesToUninstall));
  }

  std::printf("\n2. Authorize the install\n");
  {
    PetitionWatch watch;
    watch.bBar = true;
    CLibrarianPetitionRequestThread thread;
    auto spRequest = CLibrarianReq_AuthorizeInstallCWProductRef::Create(objRef, objConnect, false);
    thread.Start(spUser, spRequest, &PetitionWatch::Callback, &watch, 0, 100ms);
    const auto status = watch.WaitFor({CHANGE_STATE_FINISHED}, rInput.tdBound);
    thread.Stop();
    std::printf("\n");
    if (!status || status->GetState() != CHANGE_STATE_FINISHED) {
      demo::Fail("install: " + (status ? StateText(*status) : std::string("no answer")));
      return false;
    }
    std::printf("  installed\n");
  }

  std::printf("\n3. Installed files\n");
  const auto mapInstalled = demo::FilesBelow(rInput.contentRoot);
  for (const auto& [strRelative, path] : mapInstalled) {
    std::error_code ec;
    std::printf("  %-70s %8llu bytes\n", strRelative.c_str(), static_cast<unsigned long long>(fs::file_size(path, ec)));
  }
  if (!rInput.source.empty()) {
    std::printf("\n   Checked against %s:\n", rInput.source.c_str());
    if (!demo::CheckAgainstSource(rInput.source, mapInstalled)) {
      demo::Fail("the installed files differ from the source");
      return false;
    }
  }

  std::printf("\n4. Play petition\n");
  {
    PetitionWatch watch;
    CLibrarianPetitionRequestThread thread;
    auto spRequest = CLibrarianReq_PlayCWProductRef::Create(objRef, objConnect);
    thread.Start(spUser, spRequest, &PetitionWatch::Callback, &watch, 0, 200ms);
    const auto status = watch.WaitFor({CHANGE_STATE_IN_PROGRESS}, rInput.tdBound);
    thread.Stop();
    if (!status || status->GetState() != CHANGE_STATE_IN_PROGRESS) {
      demo::Fail("play: " + (status ? StateText(*status) : std::string("no answer")));
      return false;
    }
    std::printf("  state %s: the game may run; its content stays locked while the petition is held\n",
                StateText(*status).c_str());
  }
  return true;
}
