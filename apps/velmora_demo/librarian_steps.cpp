/*
 * Runs a product through three petitions to the librarian, one after another: status of install,
 * authorized install, play. Between the last two it lists the installed files and, if a source is
 * given, compares them with it. A petition runs on its own thread, which reports through a
 * callback into a PetitionWatch; the main thread sleeps on that watch until a wanted state, a dead
 * end or the time bound. The callback's return value also steers the petition thread: it goes on
 * after a proxy block only while there are credentials left to try. The first step that fails ends
 * the run.
 */
#include "apps/velmora_demo/librarian_steps.h"

#include <algorithm>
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
#include "core/warehouse/velmora_toolkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The one kind of block that may clear without the user changing anything here, so waiting,
// reporting and the callback all treat it apart from other blocks.
bool IsProxyBlock(const CChangePlanStatus& rStatus) {
  return rStatus.GetState() == CHANGE_STATE_BLOCKED && rStatus.GetBlockedReason() == BLOCKED_BY_PROXY_AUTH;
}

// The reason is added only for a blocked state, as "STATE (REASON)"; other states give the bare
// name.
std::string StateText(const CChangePlanStatus& rStatus) {
  std::string str = CChangePlanStatus::ConvertChangeStateToString(rStatus.GetState()).c_str();
  if (rStatus.GetState() == CHANGE_STATE_BLOCKED)
    str += std::string(" (") + CChangePlanStatus::BlockedReasonName(rStatus.GetBlockedReason()).c_str() + ")";
  return str;
}

// What the petition thread last reported, for the main thread.
struct PetitionWatch {
  // Guards status, proxyBlock and bGaveUp, which the petition thread writes and the main thread
  // reads. bBar and pProxyLogin are read without it, so they must be set before the thread starts
  // and left alone afterwards.
  std::mutex mutex;
  std::condition_variable cv;
  // Empty until the first callback; Outcome words that case as "no answer".
  std::optional<CChangePlanStatus> status;
  std::optional<CChangePlanStatus> proxyBlock;  // the last block for proxy credentials
  bool bGaveUp = false;                         // the callback ended the thread
  bool bBar = false;                            // set before the thread starts
  // Not owned: it points into the caller's input, which has to outlive the petition thread.
  const CProxyCredentials* pProxyLogin = nullptr;

  // Runs on the petition thread; pContext must be the PetitionWatch given to Start. Returning
  // false ends that thread.
  static bool Callback(void* pContext, const CChangePlanStatus& rStatus) {
    auto* pWatch = static_cast<PetitionWatch*>(pContext);
    if (pWatch->bBar && rStatus.GetState() != CHANGE_STATE_UNKNOWN) PrintBar(rStatus);
    // OfferProxyLogin runs only for a proxy block, and before this callback returns, because the
    // credentials must be in the cache when the petition thread looks for them.
    const bool bGoOn = !IsProxyBlock(rStatus) || pWatch->OfferProxyLogin(rStatus);
    std::lock_guard<std::mutex> lock(pWatch->mutex);
    pWatch->status = rStatus;
    if (IsProxyBlock(rStatus)) pWatch->proxyBlock = rStatus;
    // Set under the same lock as the status, so WaitFor can't see a refused proxy block without
    // also seeing that the thread gave up on it.
    pWatch->bGaveUp = !bGoOn;
    pWatch->cv.notify_all();
    return bGoOn;
  }

  // Right after this callback the petition thread asks the toolkit for credentials for the
  // proxy and realm the status names: the cache first, where the ones given to the demo
  // go. False when the proxy has refused them already (asking again would not help).
  bool OfferProxyLogin(const CChangePlanStatus& rStatus) const {
    if (pProxyLogin == nullptr || pProxyLogin->IsEmpty()) return true;  // the keychain, then the prompt
    if (!rStatus.m_objInvalidProxyCredentials.IsEmpty()) return false;
    // If the login can't be cached, the result is false as well and the petition ends here.
    return CVelmoraToolkit::CacheProxyCredentials(rStatus.GetProxyHost(), rStatus.GetProxyRealm(), *pProxyLogin);
  }

  // Waits for a status in one of the states, or for one that ends the road (an error, a
  // block that the petition thread does not answer); the last status seen either way.
  std::optional<CChangePlanStatus> WaitFor(const std::vector<ChangeState>& vecStates, Clock::duration tdBound) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping, so a status that arrived before this call is not
    // missed. On timeout the wait simply ends, and the caller has to check the state itself.
    cv.wait_for(lock, tdBound, [&] {
      if (!status) return false;
      for (ChangeState e : vecStates)
        if (status->GetState() == e) return true;
      // A proxy block still being answered keeps the wait going; one given up on, or a block for
      // another reason, ends it.
      if (status->GetState() == CHANGE_STATE_BLOCKED) return bGaveUp || !IsProxyBlock(*status);
      return status->GetState() == CHANGE_STATE_ERROR;
    });
    return status;
  }

  // Why the step stopped at the status: its state and, after a proxy's request for
  // credentials, what became of it.
  std::string Outcome(const std::optional<CChangePlanStatus>& rStatus) {
    // Takes the mutex itself, so it must not be called with the lock held.
    std::lock_guard<std::mutex> lock(mutex);
    std::string str = rStatus ? StateText(*rStatus) : std::string("no answer");
    if (!proxyBlock) return str;
    // An error that follows a proxy block reads "ERROR STATE after BLOCKED STATE (reason)", which
    // keeps the likely cause visible. When the last status is the proxy block itself, it isn't
    // named twice.
    if (!rStatus || !IsProxyBlock(*rStatus)) str += " after " + StateText(*proxyBlock);
    const std::string strProxy = proxyBlock->GetProxyHost().c_str();
    const std::string strRealm = proxyBlock->GetProxyRealm().c_str();
    const CBWString& rStrRefused = proxyBlock->m_objInvalidProxyCredentials.m_strUsername;
    // A user name here means credentials were tried and refused; without one, the proxy is still
    // asking for the first ones.
    if (!rStrRefused.empty())
      return str + ": the proxy " + strProxy + " refused the password of user '" + rStrRefused.c_str() + "'";
    return str + ": the proxy " + strProxy + " asks for a user name and password (realm \"" + strRealm +
           "\"); give them with --proxy-user NAME and the password in VELMORA_PROXY_PASSWORD or on standard "
           "input, or store them in the keychain";
  }

  static void PrintBar(const CChangePlanStatus& rStatus) {
    const CChangeCost& rCost = rStatus.GetCost();
    const CChangeProgress& rProgress = rStatus.GetProgress();
    const uint64_t uTotal = rCost.m_uBytesToDownload + rCost.m_uBytesToInstall;
    const uint64_t uDone = rProgress.m_uBytesDownloaded + rProgress.m_uBytesInstalled;
    const int nWidth = 30;
    // Download and install count as one amount. With 200 bytes to download and 200 to install, 100
    // done fills 100 * 30 / 400 = 7 of 30 places. The min keeps the fill within the width, so the
    // count of dots can't go negative; a total of 0 skips the division and shows full only when
    // finished.
    const int nFilled = uTotal == 0 ? (rStatus.GetState() == CHANGE_STATE_FINISHED ? nWidth : 0)
                                    : static_cast<int>(std::min<uint64_t>(uDone, uTotal) * nWidth / uTotal);
    // The carriage return redraws the same line, and the padded state name covers a longer one
    // left from before.
    std::printf("\r  [%s%s] downloaded %llu/%llu B, installed %llu/%llu B %-12s",
                std::string(static_cast<size_t>(nFilled), '#').c_str(),
                std::string(static_cast<size_t>(nWidth - nFilled), '.').c_str(),
                static_cast<unsigned long long>(rProgress.m_uBytesDownloaded),
                static_cast<unsigned long long>(rCost.m_uBytesToDownload),
                static_cast<unsigned long long>(rProgress.m_uBytesInstalled),
                static_cast<unsigned long long>(rCost.m_uBytesToInstall),
                CChangePlanStatus::ConvertChangeStateToString(rStatus.GetState()).c_str());
    // No newline is printed, so a line-buffered stdout would hold the bar back without this.
    std::fflush(stdout);
  }
};

// Follows the petition until it reaches one of the states: that status, or nothing (said
// on the error stream after the step's name) when it ends elsewhere or not in time.
std::optional<CChangePlanStatus> FollowPetition(const CLibrarianUserPtr& spUser, CLibrarianReq_PetitionPtr spRequest,
                                                const std::vector<ChangeState>& vecStates,
                                                std::chrono::milliseconds tdPoll, bool bBar,
                                                const LibrarianStepsInput& rInput, const std::string& strStep) {
  // Declared before the thread, so it is destroyed after it: the thread holds a pointer to it.
  PetitionWatch watch;
  watch.bBar = bBar;
  watch.pProxyLogin = &rInput.objProxyLogin;
  CLibrarianPetitionRequestThread thread;
  thread.Start(spUser, std::move(spRequest), &PetitionWatch::Callback, &watch, 0, tdPoll);
  // The bound counts afresh for each petition: with 120 seconds, the three can wait up to 360 in
  // all.
  const std::optional<CChangePlanStatus> status = watch.WaitFor(vecStates, rInput.tdBound);
  thread.Stop();
  if (bBar) std::printf("\n");
  // WaitFor also returns on errors, blocks and timeouts, so the state is checked again here.
  if (status && std::find(vecStates.begin(), vecStates.end(), status->GetState()) != vecStates.end()) return status;
  demo::Fail(strStep + ": " + watch.Outcome(status));
  return std::nullopt;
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
  // Carries no credentials: a proxy login reaches the librarian through the watch's
  // OfferProxyLogin instead.
  const CCWConnectData objConnect(CBWString(rInput.strHost.data(), rInput.strHost.size()), rInput.nPort,
                                  CProxyCredentials());

  std::printf("\n1. Status of install (the client starts the librarian service)\n");
  // Either state will do, so a product with nothing left to start also passes.
  const std::optional<CChangePlanStatus> cost =
      FollowPetition(spUser, CLibrarianReq_StatusOfInstallCWProductRef::Create(objRef, objConnect),
                     {CHANGE_STATE_READY_TO_START, CHANGE_STATE_FINISHED}, 200ms, false, rInput, "status of install");
  // FollowPetition has already reported why.
  if (!cost) return false;
  const CChangeCost& rCost = cost->GetCost();
  std::printf("  state %s; cost: %llu bytes to download, %llu to install, %llu to uninstall\n",
              StateText(*cost).c_str(), static_cast<unsigned long long>(rCost.m_uBytesToDownload),
              static_cast<unsigned long long>(rCost.m_uBytesToInstall),
              static_cast<unsigned long long>(rCost.m_uBytesToUninstall));

  std::printf("\n2. Authorize the install\n");
  if (!FollowPetition(spUser, CLibrarianReq_AuthorizeInstallCWProductRef::Create(objRef, objConnect, false),
                      {CHANGE_STATE_FINISHED}, 100ms, true, rInput, "install"))
    return false;
  std::printf("  installed\n");

  std::printf("\n3. Installed files\n");
  const auto mapInstalled = demo::FilesBelow(rInput.contentRoot);
  for (const auto& [strRelative, path] : mapInstalled) {
    // With an error code, a file that can't be measured doesn't throw and end the listing.
    std::error_code ec;
    std::printf("  %-70s %8llu bytes\n", strRelative.c_str(), static_cast<unsigned long long>(fs::file_size(path, ec)));
  }
  // Without a source the list is only shown, and even an empty one doesn't fail the step.
  if (!rInput.source.empty()) {
    std::printf("\n   Checked against %s:\n", rInput.source.c_str());
    if (!demo::CheckAgainstSource(rInput.source, mapInstalled)) {
      demo::Fail("the installed files differ from the source");
      return false;
    }
  }

  std::printf("\n4. Play petition\n");
  // Here being in progress is the goal, not a stage on the way to finished as in the install.
  const std::optional<CChangePlanStatus> play =
      FollowPetition(spUser, CLibrarianReq_PlayCWProductRef::Create(objRef, objConnect), {CHANGE_STATE_IN_PROGRESS},
                     200ms, false, rInput, "play");
  if (!play) return false;
  std::printf("  state %s: the game may run; its content stays locked while the petition is held\n",
              StateText(*play).c_str());
  return true;
}
