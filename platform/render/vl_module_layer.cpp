/*
 * Lends a layer's pixel buffer to a module through two C callbacks. LockPixels opens a transaction
 * and leaves it open when it succeeds; UnlockPixels marks the changed area and commits it, so each
 * successful lock needs its unlock. In between, rendering and DetachFromModule wait for the tree
 * lock.
 */
#include "platform/render/vl_module_layer.h"

#include <cmath>

#include "platform/render/vl_transaction.h"

namespace vl {

std::shared_ptr<CModuleLayer> CModuleLayer::Create() { return std::shared_ptr<CModuleLayer>(new CModuleLayer()); }

// The record carries this object's address, from which the static callbacks find their layer
// again.
CModuleLayer::CModuleLayer() : m_vxLayer{sizeof(VXLayer), VXLAYER_VERSION, this, &LockPixels, &UnlockPixels} {}

int32_t CModuleLayer::LockPixels(VXLayer* pLayer, VXLayerPixels* pPixels) {
  if (pLayer == nullptr || pPixels == nullptr || pLayer->pvHost == nullptr) return 0;
  auto* pThis = static_cast<CModuleLayer*>(pLayer->pvHost);
  CTransaction::Begin();
  // Read inside the transaction, so a detach cannot slip in between the check and the lock.
  // Refusals commit at once, as a caller that got 0 has nothing to unlock.
  if (pThis->m_bDetached) {
    CTransaction::Commit();
    return 0;
  }
  const RectF bounds = pThis->GetBounds();
  const auto nWidth = static_cast<int32_t>(std::lround(bounds.size.width));
  const auto nHeight = static_cast<int32_t>(std::lround(bounds.size.height));
  if (nWidth < 1 || nHeight < 1) {
    CTransaction::Commit();
    return 0;
  }
  // At an unchanged size the buffer keeps its last picture, so the module may redraw just a part.
  if (nWidth != pThis->m_nWidth || nHeight != pThis->m_nHeight) {
    pThis->m_pixels.assign(static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight) * 4, 0);
    pThis->m_nWidth = nWidth;
    pThis->m_nHeight = nHeight;
  }
  ++pThis->m_nLocks;
  *pPixels = VXLayerPixels{pThis->m_pixels.data(), nWidth, nHeight, nWidth * 4, 0};
  return 1;
}

void CModuleLayer::DetachFromModule() {
  TreeLock lock(CTransaction::TreeMutex());
  m_bDetached = true;
}

void CModuleLayer::UnlockPixels(VXLayer* pLayer, const VXRect* pDirty) {
  if (pLayer == nullptr || pLayer->pvHost == nullptr) return;
  auto* pThis = static_cast<CModuleLayer*>(pLayer->pvHost);
  TreeLock lock(CTransaction::TreeMutex());
  // An unlock without a lock on this layer must not release someone else's transaction.
  if (pThis->m_nLocks == 0) return;
  --pThis->m_nLocks;
  // The module counts from the buffer's corner: with the bounds' origin at (0, 40), its (5, 2) is
  // (5, 42) here.
  const RectF bounds = pThis->GetBounds();
  if (pDirty == nullptr)
    pThis->SetNeedsDisplay();
  else
    pThis->SetNeedsDisplayInRect(
        RectF(bounds.origin.x + pDirty->nX, bounds.origin.y + pDirty->nY, pDirty->nWidth, pDirty->nHeight));
  CTransaction::Commit();
}

void CModuleLayer::DrawInContext(CDrawContext& context) const {
  if (m_pixels.empty()) return;
  const RectF bounds = GetBounds();
  // Uses the buffer's own size, which after a resize differs from the bounds until the next lock;
  // the old picture is shown unscaled.
  context.CopyBGRA(m_pixels.data(), m_nWidth, m_nHeight, static_cast<size_t>(m_nWidth) * 4, false,
                   static_cast<int32_t>(std::lround(bounds.origin.x)),
                   static_cast<int32_t>(std::lround(bounds.origin.y)));
}

}  // namespace vl
