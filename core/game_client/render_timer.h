// CRenderTimer: the repeating timer behind the game client's own render passes (render
// parent kind 3). It fires on the main thread: the client's tick asks it to fire when its
// interval has passed, as a run-loop timer would, so a pass never runs on another thread
// and never overlaps the tick's link work. It knows its game client without owning it.
#pragma once

#include <chrono>

class CGameClient;

class CRenderTimer {
 public:
  using Clock = std::chrono::steady_clock;

  CRenderTimer() = default;
  CRenderTimer(const CRenderTimer&) = delete;
  CRenderTimer& operator=(const CRenderTimer&) = delete;

  void SetGameClient(CGameClient* pGameClient) { m_pGameClient = pGameClient; }
  CGameClient* GetGameClient() const { return m_pGameClient; }

  // Stops a running timer first, then fires every interval from now on.
  void StartTimer(Clock::duration tdInterval);
  void StopTimer();
  bool IsRunning() const { return m_bRunning; }

  // Fires once when the interval has passed since the last firing (a late tick does not
  // make up for the passes it missed). Main thread.
  void FireIfDue(Clock::time_point tpNow);

 private:
  void Fired();

  CGameClient* m_pGameClient = nullptr;
  bool m_bRunning = false;
  Clock::duration m_tdInterval{};
  Clock::time_point m_tpNext;
};
