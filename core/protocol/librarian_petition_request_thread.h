// CLibrarianPetitionRequestThread: follows one petition on a thread of its own. It files
// the petition request through a librarian, polls the petition's status at a fixed
// interval and hands every status to the owner's callback; it files again after failures
// (up to a retry limit, never sooner than one poll interval after the failure),
// answers a proxy-authentication block with the system's proxy credentials, and forgets the
// petition when it ends.
//
// Threads: the owner calls Start, Stop, IsStarted and the destructor; the petition thread
// runs the callback. Between polls the thread waits for the next poll time, and Stop ends
// that wait at once, as it ends a credential prompt that is open (its program is killed);
// Stop waits for the thread (at most the exchange in progress and the final forget) and
// must not be called from the callback: a callback that wants the thread to end returns
// false. The owner learns of a final failure only through the callback: one status in
// state ERROR with every other field at its default (none when Stop ended the thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_req_petition.h"
#include "platform/wake_event.h"

// Called on the petition thread with the owner's context and each polled status; true to
// go on, false to end the thread.
using FPtr_Callback = bool (*)(void* pContext, const CChangePlanStatus& rStatus);

class CLibrarianPetitionRequestThread {
 public:
  using Duration = std::chrono::microseconds;

  CLibrarianPetitionRequestThread() = default;
  ~CLibrarianPetitionRequestThread();
  CLibrarianPetitionRequestThread(const CLibrarianPetitionRequestThread&) = delete;
  CLibrarianPetitionRequestThread& operator=(const CLibrarianPetitionRequestThread&) = delete;

  // Starts following the petition. nMaxRetries counts the consecutive failures allowed
  // before giving up (below 0: no limit). False (reported, nothing changed) when already
  // started or when the librarian, request or callback is missing.
  bool Start(CLibrarianBasePtr spLibrarian, CLibrarianReq_PetitionPtr spRequest, FPtr_Callback pfCallback,
             void* pContext, int nMaxRetries = 0, Duration tdPollInterval = std::chrono::seconds(1));
  // Ends the thread, waits for it and lets go of everything Start was given. Always true.
  bool Stop();
  // True from Start to Stop, also after the thread has ended by itself.
  bool IsStarted() const { return m_bIsStarted; }

 private:
  void RunThread();
  // Answers a block for proxy authentication: new credentials into the request, the
  // petition filed again and the old one forgotten. False when the thread must end (no
  // credentials, or the new filing failed); the callback has then had its ERROR status.
  bool AnswerProxyBlock(const CChangePlanStatus& objStatus, int& nPetitionToken);
  // Hands the owner the final ERROR status; its answer does not matter any more.
  void CallbackFinalError();
  // Sleeps until the time point or until the thread is told to stop; true when still running.
  bool WaitUntil(std::chrono::steady_clock::time_point tpWake);

  CLibrarianBasePtr m_spLibrarian;
  CLibrarianReq_PetitionPtr m_spRequest;
  FPtr_Callback m_pfCallback = nullptr;
  void* m_pContext = nullptr;
  int m_nMaxRetries = 0;
  Duration m_tdPollInterval{0};
  bool m_bIsStarted = false;
  // The only field both threads touch while the thread runs; Stop wakes the thread's waits
  // through the condition.
  std::atomic<bool> m_bRunning{false};
  std::mutex m_mutexWait;
  std::condition_variable m_cvStop;
  // Signalled by Stop, drained by Start: ends the thread's credential prompt.
  CWakeEvent m_objStopPrompt;
  std::thread m_thread;
};
