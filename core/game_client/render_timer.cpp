/*
 * Drives a repeating render pass from the owner's tick: StartTimer sets the first deadline, and
 * FireIfDue moves a passed one on before drawing.
 */
#include "core/game_client/render_timer.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/game_client/game_client.h"

void CRenderTimer::StartTimer(Clock::duration tdInterval) {
  StopTimer();
  m_tdInterval = tdInterval;
  m_tpNext = Clock::now() + tdInterval;
  m_bRunning = true;
}

void CRenderTimer::StopTimer() { m_bRunning = false; }

void CRenderTimer::FireIfDue(Clock::time_point tpNow) {
  if (!m_bRunning || tpNow < m_tpNext) return;
  m_tpNext += m_tdInterval;
  // With interval 10 and deadline 100, a tick at 103 keeps the beat at 110, while one at 135
  // restarts it at 145.
  if (m_tpNext <= tpNow) m_tpNext = tpNow + m_tdInterval;
  Fired();
}

void CRenderTimer::Fired() {
  BW_LOG_DEBUG(VELMORA, "Timer fired!");
  if (BW_IS_NULL(m_pGameClient)) return;
  BW_CALL_FAILED(m_pGameClient->DrawLayerInSurface());
}
