// EngineHost: the librarian service in small, for tests: the engine's main thread ticking on a thread of
// its own, and a listener on loopback that runs the gateway-thread update before every
// request, served to a CLibrarianUser client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/librarian/content_librarian.h"
#include "core/protocol/librarian_user.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_test_server.h"

namespace velmora_test {

class EngineHost {
 public:
  // fnSetUp changes the engine's settings before its first tick.
  explicit EngineHost(const std::filesystem::path& content,
                      const std::function<void(CContentLibrarian&)>& fnSetUp = nullptr, bool bUseProxyResolver = false)
      : m_spEngine(CContentLibrarian::Create(CContentLocator(CBWString(content.string())),
                                             LAYER_MATCH_BY_HASH_THEN_NAME, bUseProxyResolver, false)) {
    if (fnSetUp) fnSetUp(*m_spEngine);
    m_main = std::thread([this] {
      while (!m_bStop) {
        m_spEngine->MainThreadUpdate();
        ++m_nTicks;
      }
    });
    m_bServing = m_server.Start([this](const std::string& strRequest) {
      m_spEngine->GatewayThreadUpdate();
      const std::string strReply = velmora_test::ServeLibrarianRequest(*m_spEngine, strRequest);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_strLastReply = strReply;
      return strReply;
    });
    m_spClient = CLibrarianUser::Create(m_server.GetPort(), CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                        velmora_test::HangBound(std::chrono::seconds(5)));
  }
  ~EngineHost() {
    m_server.Stop();
    m_bStop = true;
    m_spEngine->WakeMainThread();
    m_main.join();
  }
  bool IsServing() const { return m_bServing && m_spClient; }
  CLibrarianBase& Client() { return *m_spClient; }
  CContentLibrarian& Engine() { return *m_spEngine; }
  std::string LastReply() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strLastReply;
  }
  // Wakes the engine and waits until a tick has ended since (at most tdLimit): the steps of
  // every tick after it see whatever the test did before.
  bool Tick(std::chrono::seconds tdLimit = std::chrono::seconds(10)) {
    const uint64_t nUntil = m_nTicks + 1;
    m_spEngine->WakeMainThread();
    const auto timeEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
    while (m_nTicks < nUntil) {
      if (std::chrono::steady_clock::now() > timeEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Waits, without waking the engine, until a tick has ended since (at most tdLimit): with
  // nothing else happening, the next one the tick interval brings.
  bool WaitForOwnTick(std::chrono::seconds tdLimit = std::chrono::seconds(10)) {
    const uint64_t nUntil = m_nTicks + 1;
    const auto timeEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
    while (m_nTicks < nUntil) {
      if (std::chrono::steady_clock::now() > timeEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Polls until the petition's state is eState (at most tdLimit); *pLast gets the last status read.
  bool WaitForState(int nToken, ChangeState eState, std::chrono::seconds tdLimit = std::chrono::seconds(10),
                    CChangePlanStatus* pLast = nullptr) {
    const auto timeEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
    while (std::chrono::steady_clock::now() < timeEnd) {
      CChangePlanStatus objStatus;
      const bool bRead = m_spClient->RequestPetitionStatus(nToken, &objStatus);
      if (bRead && pLast != nullptr) *pLast = objStatus;
      if (bRead && objStatus.GetState() == eState) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Polls until the petition's state is other than UNKNOWN (the plan's first answer) and
  // returns it; UNKNOWN when none came within tdLimit.
  ChangeState WaitForAnswer(int nToken, std::chrono::seconds tdLimit = std::chrono::seconds(10)) {
    const auto timeEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
    while (std::chrono::steady_clock::now() < timeEnd) {
      CChangePlanStatus objStatus;
      if (m_spClient->RequestPetitionStatus(nToken, &objStatus) && objStatus.GetState() != CHANGE_STATE_UNKNOWN)
        return objStatus.GetState();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return CHANGE_STATE_UNKNOWN;
  }

 private:
  CContentLibrarianPtr m_spEngine;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nTicks{0};
  std::thread m_main;
  velmora_test::CLibrarianTestServer m_server;
  bool m_bServing = false;
  CLibrarianUserPtr m_spClient;
  std::mutex m_mutex;
  std::string m_strLastReply;
};

}  // namespace velmora_test
