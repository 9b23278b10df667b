// The rendering side of CGameClient: the render parent handed to the module, frame delivery
// in both kinds, window resizes and the teardown of the render objects.
#include <chrono>
#include <cstdint>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/game_client/game_client.h"
#include "platform/render/vl_transaction.h"

namespace {
// One pass per sixtieth of a second at most.
constexpr auto kRenderInterval = std::chrono::nanoseconds(16666667);

// Seconds on a monotonic clock, the render time stamp of a pass.
double CurrentMediaTime() {
  // Turned into fractional seconds, so 1500 ms becomes 1.5. The clock's epoch is unspecified, so a
  // stamp has meaning only against others from this clock.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pointers in the log lines keep their eight-digit form.
unsigned int PointerForLog(const void* pv) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pv)); }
}  // namespace

// Picks one of two records by asking the pocket whether its clients support the frame-rendered
// callback; OnPocketStarted asks again later, and the two answers must agree. The caller borrows
// the result, which m_spRenderParent owns. A null pocket, or a layer left from an earlier call,
// gives null.
void* CGameClient::CreateRenderParent(const CPocketPtr& spPocket, int nWidth, int nHeight) {
  std::lock_guard<std::mutex> lock(m_mutexRender);
  if (BW_IS_NULL_ARG(spPocket)) return nullptr;
  if (BW_CHECK_FAILED(m_spLayer == nullptr)) return nullptr;

  if (spPocket->DoClientsSupportOnFrameRendered()) {
    BW_LOG_INFO(VELMORA, "Passing window data for using IO Surface");
    // No layer, surface or renderer is made on this path, so OnClientChangedSize finds nothing to
    // resize and GetSurfaceId stays 0.
    m_spRenderParent = std::make_unique<ParentWindowData>(ParentWindowData{PARENT_WINDOW_IOSURFACE, nullptr});
    return m_spRenderParent.get();
  }

  BW_LOG_INFO(VELMORA, "Passing window data for using CoreAnimation");
  // A negative size counts as 0 for the layer: -1 by 480 gives a frame of 0 by 480.
  const double dWidth = nWidth < 0 ? 0 : nWidth;
  const double dHeight = nHeight < 0 ? 0 : nHeight;
  m_spLayer = vl::CModuleLayer::Create();
  m_spLayer->SetAutoresizingMask(vl::kLayerWidthSizable | vl::kLayerHeightSizable);
  m_spLayer->SetNeedsDisplayOnBoundsChange(true);
  m_spLayer->SetBounds(vl::RectF(0, 0, dWidth, dHeight));
  m_spLayer->SetFrame(vl::RectF(0, 0, dWidth, dHeight));

  auto spSurface = std::make_unique<gfx::AcceleratedSurface>();
  if (BW_CALL_FAILED(spSurface->Initialize(nullptr, true))) return nullptr;
  m_spSurface = std::move(spSurface);
  if (m_spSurface->GetGLContext() != nullptr && m_spSurface->GetGLContext()->GetHandle() != nullptr) {
    m_spRenderer = vl::CRenderer::CreateForCurrentGL();
    m_spRenderer->SetLayer(m_spLayer);
  } else {
    BW_LOG_ERROR(VELMORA, "Failed to initialize surface.");
  }

  {
    vl::CTransactionScope transaction;
    vl::CTransaction::SetAnimationDuration(0);
    m_spLayer->SetFrame(vl::RectF(0, 0, dWidth, dHeight));
  }
  if (m_spRenderer) m_spRenderer->SetBounds(m_spLayer->GetBounds());
  m_spSurface->SetSurfaceSize(gfx::Size(nWidth, nHeight));

  m_spRenderParent =
      std::make_unique<ParentWindowData>(ParentWindowData{PARENT_WINDOW_CORE_ANIMATION, m_spLayer->GetVXLayer()});
  BW_LOG_INFO(VELMORA, "Layer             : 0x%08X", PointerForLog(m_spLayer.get()));
  BW_LOG_INFO(VELMORA, "Parent Window Data: 0x%08X", PointerForLog(m_spRenderParent.get()));
  return m_spRenderParent.get();
}

// Either registers the callback or starts the timer, never both. On the timer path a second call
// keeps the existing timer and its schedule.
bool CGameClient::OnPocketStarted() {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (m_spPocket->DoClientsSupportOnFrameRendered()) {
    BW_LOG_INFO(VELMORA, "Using OnFrameRendered");
    if (BW_CALL_FAILED(m_spPocket->SetFrameRenderedCallback(&CGameClient::OnFrameRendered, this))) return false;
    return true;
  }
  BW_LOG_INFO(VELMORA, "Using Render Timer");
  std::lock_guard<std::mutex> lock(m_mutexRender);
  if (m_spRenderTimer) return true;
  m_spRenderTimer = std::make_unique<CRenderTimer>();
  m_spRenderTimer->SetGameClient(this);
  m_spRenderTimer->StartTimer(kRenderInterval);
  return true;
}

void CGameClient::FireRenderTimer() {
  // The timer's pass takes the render mutex itself; only the main thread changes the field.
  CRenderTimer* pTimer = nullptr;
  {
    // The lock covers only the read. std::mutex is not recursive, so holding it through FireIfDue
    // would hang the thread when DrawLayerInSurface locks it again.
    std::lock_guard<std::mutex> lock(m_mutexRender);
    pTimer = m_spRenderTimer.get();
  }
  if (pTimer != nullptr) pTimer->FireIfDue(CRenderTimer::Clock::now());
}

// Holds the render mutex for the whole pass, so the render objects cannot be swapped midway. Every
// exit after BeginFrame goes through EndFrame; keep that pairing when adding a return.
bool CGameClient::DrawLayerInSurface() {
  std::lock_guard<std::mutex> lock(m_mutexRender);
  vl::CRenderer* pRenderer = m_spRenderer.get();
  if (BW_IS_NULL(pRenderer)) return false;
  pRenderer->BeginFrame(CurrentMediaTime());
  // An empty update area means there is nothing new to draw: the pass counts as a success and
  // nothing is announced.
  if (pRenderer->UpdateBounds().IsEmpty()) {
    pRenderer->EndFrame();
    return true;
  }
  gfx::AcceleratedSurface* pSurface = m_spSurface.get();
  if (BW_IS_NULL(pSurface)) {
    pRenderer->EndFrame();
    return false;
  }
  pSurface->StartDrawing();
  // The layer's full bounds are added, so a pass that draws is not limited to the part that
  // changed.
  pRenderer->AddUpdateRect(m_spLayer ? m_spLayer->GetBounds() : vl::RectF());
  pRenderer->Render();
  pRenderer->EndFrame();
  pSurface->EndDrawing();
  // Queued only after EndDrawing, so the identifier never goes out ahead of the drawing it
  // announces. It is read afresh for each pass because a resize can change it.
  if (BW_CALL_FAILED(SendDrawIOSurface(pSurface->GetSurfaceId()))) return false;
  return true;
}

bool CGameClient::SendDrawIOSurface(uint64_t uSurfaceId) {
  CGCMsg_DrawIOSurface msg;
  msg.m_uIOSurfaceId = uSurfaceId;
  return SendMessage(msg);
}

// The pointer is a number, not an address to follow: its low 32 bits are the identifier, so
// 0xFFFFFFFF80000001 gives 0x80000001. The module never learns of a failed send, as the callback
// returns nothing.
void CGameClient::OnFrameRendered(void* pvGameClient, void* pvSurfaceData) {
  if (BW_IS_NULL_ARG(pvGameClient)) return;
  auto* pGameClient = static_cast<CGameClient*>(pvGameClient);
  // Surface identifiers are 32 bits wide; the message carries them zero-extended.
  const uint64_t uiSurfaceID = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvSurfaceData));
  BW_CALL_FAILED(pGameClient->SendDrawIOSurface(uiSurfaceID));
}

bool CGameClient::OnClientChangedSize(int nWidth, int nHeight) {
  std::lock_guard<std::mutex> lock(m_mutexRender);
  if (!m_spSurface) return true;
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_IS_NULL(m_spRenderer)) return false;
  // Surface, layer and renderer change under one lock, so no pass sees mixed sizes. The renderer
  // comes last because it takes its bounds from the resized layer.
  m_spSurface->SetSurfaceSize(gfx::Size(nWidth, nHeight));
  {
    vl::CTransactionScope transaction;
    vl::CTransaction::SetAnimationDuration(0);
    m_spLayer->SetFrame(vl::RectF(0, 0, nWidth < 0 ? 0 : nWidth, nHeight < 0 ? 0 : nHeight));
  }
  m_spRenderer->SetBounds(m_spLayer->GetBounds());
  return true;
}

void CGameClient::WithdrawRenderParent() {
  // This copy keeps the layer alive through the wait below. In kind 5 it is null and there is
  // nothing to withdraw.
  std::shared_ptr<vl::CModuleLayer> spLayer = GetLayer();
  // Outside the render mutex: the wait for a lock the module holds must not stop a render
  // pass that the module waits for.
  if (spLayer) spLayer->DetachFromModule();
}

// Stops the timer before releasing the objects its passes use. A repeated call finds only empty
// pointers and changes nothing.
bool CGameClient::DestroyRenderParent() {
  std::lock_guard<std::mutex> lock(m_mutexRender);
  if (m_spRenderTimer) m_spRenderTimer->StopTimer();
  m_spRenderTimer.reset();
  m_spLayer.reset();
  m_spSurface.reset();
  m_spRenderer.reset();
  m_spRenderParent.reset();
  return true;
}

std::shared_ptr<vl::CModuleLayer> CGameClient::GetLayer() const {
  std::lock_guard<std::mutex> lock(m_mutexRender);
  return m_spLayer;
}

uint64_t CGameClient::GetSurfaceId() const {
  std::lock_guard<std::mutex> lock(m_mutexRender);
  return m_spSurface ? m_spSurface->GetSurfaceId() : 0;
}

bool CGameClient::IsRenderTimerRunning() const {
  std::lock_guard<std::mutex> lock(m_mutexRender);
  return m_spRenderTimer && m_spRenderTimer->IsRunning();
}
