#include "core/warehouse/proxy_resolver.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/warehouse/chromium_setup.h"
#include "core/warehouse/internal/message_loop.h"
#include "platform/thread_start.h"

struct CProxyResolver::Request {
  std::string strUrl;
  // Who hears the answer: the requesting thread's loop. A loop gone by the time the answer
  // is ready means nobody waits for it any more.
  std::weak_ptr<CMessageLoop> wpLoop;
  // Written by the completion task, on the requesting thread.
  int nResult = ERR_IO_PENDING;
  platform::ProxyChoice choice;
};

CProxyResolver::CProxyResolver() : CProxyResolver(&platform::ProxyForUrl, std::chrono::seconds(30)) {}

CProxyResolver::CProxyResolver(ProxySource fnSource, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds tdPollStep)
    : m_fnSource(std::move(fnSource)),
      m_timeout(timeout),
      m_tdPollStep(tdPollStep),
      m_spMessageLoop(CChromiumSetup::GetThreadMessageLoop()) {
  std::string strError;
  // Without its worker the resolver answers every question with a failure.
  if (!platform::StartThread(
          m_threadWorker, [this] { WorkerMain(); }, strError))
    BW_LOG_ERROR(VELMORA, "Failed to start the proxy resolver thread: %s", strError.c_str());
}

CProxyResolver::~CProxyResolver() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
  }
  m_cvWork.notify_all();
  if (m_threadWorker.joinable()) m_threadWorker.join();
}

void CProxyResolver::WorkerMain() {
  for (;;) {
    std::shared_ptr<Request> spRequest;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cvWork.wait(lock, [this] { return m_bStopping || !m_queRequests.empty(); });
      if (m_bStopping) return;
      spRequest = std::move(m_queRequests.front());
      m_queRequests.pop_front();
    }
    platform::ProxyChoice choice;
    std::string strError;
    const bool bResolved = m_fnSource(spRequest->strUrl, choice, strError);
    if (!bResolved) BW_LOG_ERROR(VELMORA, "Proxy settings for %s: %s", spRequest->strUrl.c_str(), strError.c_str());
    if (const std::shared_ptr<CMessageLoop> spLoop = spRequest->wpLoop.lock()) {
      // The task touches only the request: the resolver may be gone when it runs.
      spLoop->PostTask([spRequest, bResolved, choice] {
        spRequest->choice = choice;
        spRequest->nResult = bResolved ? 0 : ERR_FAILED;
      });
    }
  }
}

bool CProxyResolver::ResolveProxy(const char* szURL, ProxyServer* pServer) {
  if (BW_IS_NULL_ARG(szURL) || BW_IS_NULL_ARG(pServer)) return false;
  // The answer comes through the creating thread's loop, so that thread must hold one.
  if (BW_IS_NULL(m_spMessageLoop) || BW_CHECK_FAILED(CChromiumSetup::GetThreadMessageLoop() == m_spMessageLoop))
    return false;
  if (BW_CHECK_FAILED(m_threadWorker.joinable())) return false;

  auto spRequest = std::make_shared<Request>();
  spRequest->strUrl = szURL;
  spRequest->wpLoop = m_spMessageLoop;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queRequests.push_back(spRequest);
  }
  m_cvWork.notify_one();
  m_nResult = ERR_IO_PENDING;

  const auto deadline = std::chrono::steady_clock::now() + m_timeout;
  while (spRequest->nResult == ERR_IO_PENDING) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      BW_LOG_ERROR(VELMORA, "Timed out resolving the proxy for %s", szURL);
      m_nResult = ERR_TIMED_OUT;
      break;
    }
    // The answer is a task on this thread's loop: run it as soon as it is posted.
    m_spMessageLoop->WaitForTask(std::min(deadline, now + m_tdPollStep));
    CChromiumSetup::PollThread();
  }
  if (m_nResult != ERR_TIMED_OUT) m_nResult = spRequest->nResult;
  if (m_nResult < 0) {
    std::printf("Invalid result: %d\n", m_nResult);
    return false;
  }

  const platform::ProxyChoice& choice = spRequest->choice;
  switch (choice.eScheme) {
    case platform::ProxyScheme::kDirect:
      pServer->eType = PROXY_TYPE_DIRECT;
      break;
    case platform::ProxyScheme::kHttps:
      pServer->eType = PROXY_TYPE_HTTPS;
      break;
    case platform::ProxyScheme::kHttp:
      pServer->eType = PROXY_TYPE_HTTP;
      break;
    case platform::ProxyScheme::kSocks4:
      pServer->eType = PROXY_TYPE_SOCKS4;
      break;
    case platform::ProxyScheme::kSocks5:
      pServer->eType = PROXY_TYPE_SOCKS5;
      break;
    case platform::ProxyScheme::kOther:
      pServer->eType = PROXY_TYPE_OTHER;
      break;
  }
  pServer->strHost = CBWString(choice.strHost.data(), choice.strHost.size());
  pServer->nPort = choice.nPort;
  return true;
}
