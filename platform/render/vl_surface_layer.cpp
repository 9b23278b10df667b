#include "platform/render/vl_surface_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/render/vl_transaction.h"

namespace vl {

std::shared_ptr<CSharedSurfaceLayer> CSharedSurfaceLayer::Create() {
  return std::shared_ptr<CSharedSurfaceLayer>(new CSharedSurfaceLayer());
}

bool CSharedSurfaceLayer::PaintSurface(uint64_t uId) {
  TreeLock lock(CTransaction::TreeMutex());
  const bool bLookUp = (uId != 0 && uId != m_uSurfaceId) || !m_spSurface;
  if (bLookUp) {
    // Identifiers are 32 bits wide; a wider one names no surface.
    std::unique_ptr<platform::SharedSurface> spFound;
    if (uId != 0 && uId <= std::numeric_limits<uint32_t>::max()) spFound = TakeOrLookUp(static_cast<uint32_t>(uId));
    if (m_spSurface) {
      m_vecRecent.insert(m_vecRecent.begin(), std::move(m_spSurface));
      if (m_vecRecent.size() > kRecentSurfaces) m_vecRecent.resize(kRecentSurfaces);
    }
    m_spSurface = std::move(spFound);
    m_uSurfaceId = m_spSurface ? uId : 0;
  }
  m_bWasPaintedTo = true;
  ++m_uPaintCount;
  SetNeedsDisplay();
  return bLookUp;
}

std::unique_ptr<platform::SharedSurface> CSharedSurfaceLayer::TakeOrLookUp(uint32_t uId) {
  const auto it = std::find_if(m_vecRecent.begin(), m_vecRecent.end(),
                               [uId](const auto& spRecent) { return spRecent->GetId() == uId; });
  if (it != m_vecRecent.end()) {
    std::unique_ptr<platform::SharedSurface> spFound = std::move(*it);
    m_vecRecent.erase(it);
    // Only while the identifier names that very object: a surface its creator released
    // goes (its pixels with it), and the identifier is looked up afresh.
    if (spFound->IsStillNamed()) return spFound;
  }
  int nError = 0;
  return platform::SharedSurface::Lookup(uId, nError);
}

uint64_t CSharedSurfaceLayer::GetSurfaceId() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_uSurfaceId;
}

int32_t CSharedSurfaceLayer::GetSurfaceWidth() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_spSurface ? m_spSurface->GetWidth() : 0;
}

int32_t CSharedSurfaceLayer::GetSurfaceHeight() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_spSurface ? m_spSurface->GetHeight() : 0;
}

bool CSharedSurfaceLayer::HasSurface() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_spSurface != nullptr;
}

bool CSharedSurfaceLayer::WasPaintedTo() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_bWasPaintedTo;
}

uint64_t CSharedSurfaceLayer::GetPaintCount() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_uPaintCount;
}

void CSharedSurfaceLayer::DrawInContext(CDrawContext& context) const {
  const RectF bounds = GetBounds();
  const PixelRect area = PixelRect::Covering(bounds);
  if (!m_spSurface) {
    context.FillRect(area, kWhite);
    return;
  }
  // White only where the surface does not reach: right of it, and below it.
  const int32_t nSurfaceRight = area.left + m_spSurface->GetWidth();
  const int32_t nSurfaceBottom = area.top + m_spSurface->GetHeight();
  if (nSurfaceRight < area.right)
    context.FillRect(PixelRect{nSurfaceRight, area.top, area.right, std::min(area.bottom, nSurfaceBottom)}, kWhite);
  if (nSurfaceBottom < area.bottom)
    context.FillRect(PixelRect{area.left, nSurfaceBottom, area.right, area.bottom}, kWhite);
  // The context clips to the layer, so only the top-left part of the layer's size is read.
  context.CopyBGRA(m_spSurface->GetBaseAddress(), m_spSurface->GetWidth(), m_spSurface->GetHeight(),
                   m_spSurface->GetBytesPerRow(), true, static_cast<int32_t>(std::lround(bounds.origin.x)),
                   static_cast<int32_t>(std::lround(bounds.origin.y)));
}

}  // namespace vl
