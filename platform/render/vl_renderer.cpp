/*
 * Draws the changed part of a layer tree, frame by frame, into a given pixel target or the current
 * GL target. BeginFrame opens a transaction, UpdateBounds tells what changed, AddUpdateRect can
 * name the area instead, Render draws it, and EndFrame forgets the changes and commits. Keeping
 * one transaction open throughout stops other threads from changing the tree between the drawing
 * and the clearing of its marks.
 */
#include "platform/render/vl_renderer.h"

#include <cmath>

#include "platform/render/offscreen_gl.h"
#include "platform/render/vl_transaction.h"

namespace vl {

std::shared_ptr<CRenderer> CRenderer::Create() { return std::shared_ptr<CRenderer>(new CRenderer(false)); }

std::shared_ptr<CRenderer> CRenderer::CreateForCurrentGL() { return std::shared_ptr<CRenderer>(new CRenderer(true)); }

CRenderer::~CRenderer() {
  // A frame left open would leave its transaction uncommitted.
  if (m_bInFrame) EndFrame();
}

void CRenderer::SetLayer(const std::shared_ptr<CLayer>& spLayer) {
  TreeLock lock(CTransaction::TreeMutex());
  m_spLayer = spLayer;
  // The new layer's dirty area says nothing about what the target still shows of the former one,
  // so the next frame covers the whole bounds.
  m_bEverythingChanged = true;
}

void CRenderer::SetBounds(const RectF& bounds) {
  TreeLock lock(CTransaction::TreeMutex());
  if (bounds == m_bounds) return;
  m_bounds = bounds;
  m_bEverythingChanged = true;
}

void CRenderer::BeginFrame(double time) {
  if (m_bInFrame) return;
  CTransaction::Begin();
  m_bInFrame = true;
  m_updateRect = RectF();
}

RectF CRenderer::UpdateBounds() {
  TreeLock lock(CTransaction::TreeMutex());
  if (!m_spLayer || m_bounds.IsEmpty()) return RectF();
  if (m_bEverythingChanged) return m_bounds;
  return m_spLayer->GetDirtyRect().Intersection(m_bounds);
}

void CRenderer::AddUpdateRect(const RectF& rect) { m_updateRect = m_updateRect.Union(rect); }

bool CRenderer::Render() {
  if (!m_bGL) return false;
  void* pPixels = nullptr;
  int32_t nWidth = 0, nHeight = 0;
  size_t nBytesPerRow = 0;
  if (!platform::gl::GetCurrentTarget(pPixels, nWidth, nHeight, nBytesPerRow)) return false;
  // GL keeps its own copy of the frame and writes it out on every finish, so the tree is
  // drawn beside it and handed to GL, bottom row first as GL counts rows.
  const size_t nStagingRow = static_cast<size_t>(nWidth) * 4;
  m_staging.assign(nStagingRow * static_cast<size_t>(nHeight), 0);
  PixelTarget staging{m_staging.data(), nWidth, nHeight, nStagingRow, PixelOrder::kBGRA, true};
  // Only the changed area is drawn below but the whole buffer goes back to GL, so it has to start
  // out as the present frame.
  platform::gl::ReadPixels(m_staging.data(), nWidth, nHeight, nStagingRow);
  const RectF area = m_updateRect.IsEmpty() ? UpdateBounds() : m_updateRect.Intersection(m_bounds);
  RenderArea(staging, area);
  platform::gl::DrawPixels(m_staging.data(), nWidth, nHeight, nStagingRow);
  return true;
}

void CRenderer::Render(const PixelTarget& target) {
  const RectF area = m_updateRect.IsEmpty() ? UpdateBounds() : m_updateRect.Intersection(m_bounds);
  RenderArea(target, area);
}

bool CRenderer::Covers(const RectF& area) const {
  TreeLock lock(CTransaction::TreeMutex());
  if (!m_spLayer || area.IsEmpty()) return false;
  // The renderer's bounds are in the root's bounds coordinates.
  return m_spLayer->CoversArea(PixelRect::Covering(area));
}

void CRenderer::RenderArea(const PixelTarget& target, const RectF& area) const {
  TreeLock lock(CTransaction::TreeMutex());
  if (!m_spLayer || area.IsEmpty()) return;
  CDrawContext context(target);
  const RectF local = area.Offset(-m_bounds.origin.x, -m_bounds.origin.y);
  // Set before the translation, while the context's origin is still the target's corner.
  context.ClipTo(PixelRect::Covering(local));
  // The root's frame origin is left out: the bounds say which part of the root is shown.
  const RectF rootFrame = m_spLayer->GetFrame();
  const RectF rootBounds = m_spLayer->GetBounds();
  // RenderInContext adds the frame's origin and subtracts the bounds' origin, so both are
  // cancelled here in advance. With the root at x 30, its bounds at 0 and the view starting at
  // 100, this moves by -130; the later +30 leaves -100, and root column 100 lands in target column
  // 0.
  context.Translate(static_cast<int32_t>(std::lround(rootBounds.origin.x - m_bounds.origin.x - rootFrame.origin.x)),
                    static_cast<int32_t>(std::lround(rootBounds.origin.y - m_bounds.origin.y - rootFrame.origin.y)));
  m_spLayer->RenderInContext(context);
}

void CRenderer::EndFrame() {
  if (!m_bInFrame) return;
  // Cleared before the commit; afterwards another thread could mark a change that would then be
  // lost undrawn.
  if (m_spLayer) m_spLayer->ClearDirty();
  m_bEverythingChanged = false;
  m_bInFrame = false;
  CTransaction::Commit();
}

}  // namespace vl
