#include "core/protocol/librarian_petition_request_thread.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/warehouse/proxy_credentials.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/thread_start.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The shortest pause between two passes, so that a zero poll interval does not spin.
constexpr std::chrono::milliseconds kMinPause = 1ms;

}  // namespace

CLibrarianPetitionRequestThread::~CLibrarianPetitionRequestThread() { Stop(); }

bool CLibrarianPetitionRequestThread::Start(CLibrarianBasePtr spLibrarian, CLibrarianReq_PetitionPtr spRequest,
                                            FPtr_Callback pfCallback, void* pContext, int nMaxRetries,
                                            Duration tdPollInterval) {
  if (BW_CHECK_FAILED(!m_bIsStarted)) return false;
  if (BW_IS_NULL_ARG(spLibrarian)) return false;
  if (BW_IS_NULL_ARG(spRequest)) return false;
  if (BW_IS_NULL_ARG(pfCallback)) return false;
  m_spLibrarian = std::move(spLibrarian);
  m_spRequest = std::move(spRequest);
  m_pfCallback = pfCallback;
  m_pContext = pContext;
  m_nMaxRetries = nMaxRetries;
  m_tdPollInterval = tdPollInterval;
  m_bIsStarted = true;
  m_bRunning = true;
  m_objStopPrompt.Drain();
  std::string strError;
  if (!platform::StartThread(
          m_thread, [this] { RunThread(); }, strError)) {
    BW_LOG_ERROR(VELMORA, "Failed to start the librarian request thread: %s", strError.c_str());
    Stop();
    return false;
  }
  return true;
}

bool CLibrarianPetitionRequestThread::Stop() {
  {
    // Under the wait's lock, so the thread cannot miss the change between its test and its wait.
    std::lock_guard<std::mutex> lock(m_mutexWait);
    m_bRunning = false;
  }
  m_cvStop.notify_all();
  m_objStopPrompt.Signal();
  if (m_thread.joinable()) {
    if (BW_CHECK_FAILED(m_thread.get_id() != std::this_thread::get_id())) {
      // Called from the callback: the thread cannot wait for itself. It ends at its next
      // pass; the owner must call Stop again from its own thread.
      return true;
    }
    m_thread.join();
  }
  m_spLibrarian.reset();
  m_spRequest.reset();
  m_pfCallback = nullptr;
  m_pContext = nullptr;
  m_nMaxRetries = 0;
  m_bIsStarted = false;
  return true;
}

bool CLibrarianPetitionRequestThread::WaitUntil(Clock::time_point tpWake) {
  std::unique_lock<std::mutex> lock(m_mutexWait);
  m_cvStop.wait_until(lock, tpWake, [this] { return !m_bRunning; });
  return m_bRunning;
}

void CLibrarianPetitionRequestThread::CallbackFinalError() {
  CChangePlanStatus objError;
  objError.SetState(CHANGE_STATE_ERROR);
  m_pfCallback(m_pContext, objError);
}

void CLibrarianPetitionRequestThread::RunThread() {
  BW_LOG_INFO(VELMORA, "Librarian Request Thread: BEGIN");
  if (BW_IS_NULL(m_spLibrarian) || BW_IS_NULL(m_spRequest) || BW_IS_NULL(m_pfCallback)) {
    m_bRunning = false;
    return;
  }

  CChangePlanStatus objStatus;
  std::optional<Clock::time_point> tpLastPoll;
  int nPetitionToken = -1;          // no petition on file
  int nFailures = 0;                // failed filings and ERROR polls in a row
  Clock::time_point tpLastFailure;  // when the last counted failure was known
  while (m_bRunning) {
    // Filing.
    if (nPetitionToken < 0) {
      if (m_nMaxRetries >= 0 && nFailures > m_nMaxRetries) {
        CallbackFinalError();
        m_bRunning = false;
        return;
      }
      if (nFailures > 0) {
        // A librarian that refuses at once is not asked again in a busy loop.
        if (!WaitUntil(tpLastFailure + m_tdPollInterval)) break;
        BW_LOG_INFO(VELMORA, "Retrying request %d / %d", nFailures, m_nMaxRetries);
      }
      if (BW_CALL_FAILED(m_spLibrarian->MakeRequest(m_spRequest))) {
        ++nFailures;
        tpLastFailure = Clock::now();
        continue;
      }
      nPetitionToken = m_spRequest->m_nPetitionToken;
    }

    // Polling.
    const Clock::time_point tpNow = Clock::now();
    if (!tpLastPoll || tpNow - *tpLastPoll >= m_tdPollInterval) {
      if (BW_CALL_FAILED(m_spLibrarian->RequestPetitionStatus(nPetitionToken, &objStatus))) {
        objStatus.SetState(CHANGE_STATE_ERROR);
      }
      tpLastPoll = tpNow;
      if (objStatus.GetState() == CHANGE_STATE_ERROR) {
        // The failed petition is filed again; the librarian drops the old one unpolled.
        nPetitionToken = -1;
        ++nFailures;
        tpLastFailure = Clock::now();
        continue;
      }
      if (!m_pfCallback(m_pContext, objStatus)) {
        m_bRunning = false;
        break;
      }
      if (objStatus.GetState() == CHANGE_STATE_BLOCKED && objStatus.GetBlockedReason() == BLOCKED_BY_PROXY_AUTH) {
        if (!AnswerProxyBlock(objStatus, nPetitionToken)) {
          m_bRunning = false;
          break;
        }
        // The new petition is first polled one interval from now.
        tpLastPoll = Clock::now();
      }
      nFailures = 0;
    }

    // Until the next poll is due (the filing above polled at once).
    const Clock::time_point tpNextPoll = tpLastPoll ? *tpLastPoll + m_tdPollInterval : Clock::now();
    if (!WaitUntil(std::max(tpNextPoll, Clock::now() + kMinPause))) break;
  }

  if (BW_CALL_FAILED(m_spLibrarian->RequestPetitionForget(nPetitionToken))) {
    // Reported; the librarian drops a petition that is no longer polled.
  }
  BW_LOG_INFO(VELMORA, "Librarian Request Thread: END");
}

bool CLibrarianPetitionRequestThread::AnswerProxyBlock(const CChangePlanStatus& objStatus, int& nPetitionToken) {
  // The credentials the proxy refused (empty when none), so that the prompt can say so.
  CProxyCredentials objCredentials = objStatus.m_objInvalidProxyCredentials;
  if (BW_CALL_FAILED(CVelmoraToolkit::GetSystemProxyCredentials(objStatus.GetProxyHost(), objStatus.GetProxyRealm(),
                                                                &objCredentials, &m_objStopPrompt))) {
    // The user cancelled the prompt (or nothing could be asked): filing the same request
    // again would only block again and prompt again at the next poll. A prompt that Stop
    // ended is no failure to tell the owner.
    if (m_bRunning) CallbackFinalError();
    return false;
  }
  BW_LOG_INFO(VELMORA, "Sending proxy credentials for blocked change plan.");
  BW_CALL_FAILED(m_spRequest->UpdateProxyCredentials(objCredentials));
  if (BW_CALL_FAILED(m_spLibrarian->MakeRequest(m_spRequest))) {
    CallbackFinalError();
    return false;
  }
  if (BW_CALL_FAILED(m_spLibrarian->RequestPetitionForget(nPetitionToken))) {
    // Reported; the librarian drops the old petition once it is no longer polled.
  }
  nPetitionToken = m_spRequest->m_nPetitionToken;
  return true;
}
