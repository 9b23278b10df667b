// CProxyResolver: which proxy the system's settings name for one URL. A resolver belongs to
// the thread that made it, which must hold a message-loop reference (CChromiumSetup) while
// it resolves: the answer is worked out on the resolver's own thread and delivered through
// the calling thread's loop, which ResolveProxy pumps while it waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/text/bw_string.h"
#include "platform/proxy_environment.h"

class CMessageLoop;

class CProxyResolver {
 public:
  enum {
    PROXY_TYPE_NONE = 0,    // no proxy list at all
    PROXY_TYPE_DIRECT = 1,  // connect directly
    PROXY_TYPE_HTTPS = 2,
    PROXY_TYPE_HTTP = 3,
    PROXY_TYPE_SOCKS4 = 4,
    PROXY_TYPE_SOCKS5 = 5,
    PROXY_TYPE_OTHER = 6,
  };

  struct ProxyServer {
    int eType = PROXY_TYPE_NONE;
    CBWString strHost;  // empty for a direct answer
    int nPort = 0;      // 0 for a direct answer
  };

  // Where the answers come from: the system's proxy settings for a URL, false with a
  // reason when they cannot be read. Called on the resolver's own thread.
  using ProxySource = std::function<bool(const std::string& strUrl, platform::ProxyChoice&, std::string& strError)>;

  // The kit's codes for a resolution under way and for a failed one.
  static constexpr int ERR_IO_PENDING = -1;
  static constexpr int ERR_FAILED = -2;
  static constexpr int ERR_TIMED_OUT = -7;

  // The longest the caller waits for its loop before it runs the loop's work again.
  static constexpr std::chrono::milliseconds DEFAULT_POLL_STEP{50};

  // Answers from the system's proxy settings; a resolution gives up after 30 seconds.
  CProxyResolver();
  // Answers from the given source, giving up after the given time (tests).
  CProxyResolver(ProxySource fnSource, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds tdPollStep = DEFAULT_POLL_STEP);
  ~CProxyResolver();
  CProxyResolver(const CProxyResolver&) = delete;
  CProxyResolver& operator=(const CProxyResolver&) = delete;

  // Blocks until the answer arrives through this thread's loop or the time-out passes; it
  // returns as soon as the answer is posted (the loop is run again at least every poll
  // step meanwhile). A failure prints "Invalid result: %d" and leaves pServer as it
  // was. Only the thread that made the resolver calls this.
  bool ResolveProxy(const char* szURL, ProxyServer* pServer);

 private:
  struct Request;

  void WorkerMain();

  ProxySource m_fnSource;
  std::chrono::milliseconds m_timeout;
  std::chrono::milliseconds m_tdPollStep;
  std::shared_ptr<CMessageLoop> m_spMessageLoop;  // the creating thread's loop

  std::mutex m_mutex;
  std::condition_variable m_cvWork;
  std::deque<std::shared_ptr<Request>> m_queRequests;
  bool m_bStopping = false;
  std::thread m_threadWorker;

  int m_nResult = ERR_IO_PENDING;  // the code of the latest resolution; creating thread only
};
