/*
 * Keeps a tree of layers, records which area of it changed and draws it. Setters change a layer
 * under the tree lock and send the affected rectangle upwards through MarkDirty, which converts it
 * at each level until the root adds it to m_dirty. Drawing goes the other way: RenderInContext
 * works down from a layer into its sublayers, each with its own copy of the context. Public
 * methods call one another with the lock held, as SetFrame does with SetBounds, so the tree lock
 * has to be one that its holder can take again.
 */
#include "platform/render/vl_layer.h"

#include <algorithm>
#include <cmath>

#include "platform/render/vl_transaction.h"

namespace vl {

std::shared_ptr<CLayer> CLayer::Create() { return std::shared_ptr<CLayer>(new CLayer()); }

RectF CLayer::GetFrame() const {
  TreeLock lock(CTransaction::TreeMutex());
  return RectF(m_position.x, m_position.y, m_bounds.size.width, m_bounds.size.height);
}

void CLayer::SetFrame(const RectF& frame) {
  TreeLock lock(CTransaction::TreeMutex());
  // The old place is marked before the move and the new one after it; without the first mark the
  // layer's former picture would stay on screen.
  MarkFrameDirtyInSuperlayer();
  m_position = frame.origin;
  SetBounds(RectF(m_bounds.origin.x, m_bounds.origin.y, frame.size.width, frame.size.height));
  MarkFrameDirtyInSuperlayer();
}

RectF CLayer::GetBounds() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_bounds;
}

void CLayer::SetBounds(const RectF& bounds) {
  TreeLock lock(CTransaction::TreeMutex());
  // Negative sizes are stored as 0, so the rest of the code can count on sizes that are not below
  // zero.
  const RectF clamped(bounds.origin.x, bounds.origin.y, std::max(0.0, bounds.size.width),
                      std::max(0.0, bounds.size.height));
  if (clamped == m_bounds) return;
  MarkFrameDirtyInSuperlayer();
  const SizeF oldSize = m_bounds.size;
  m_bounds = clamped;
  MarkFrameDirtyInSuperlayer();
  // A change of the origin alone only scrolls the content: the area is already marked, and the
  // sublayers keep their frames.
  if (oldSize.width == m_bounds.size.width && oldSize.height == m_bounds.size.height) return;
  ResizeSublayers(oldSize);
  if (m_bNeedsDisplayOnBoundsChange) SetNeedsDisplay();
}

Color CLayer::GetBackgroundColor() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_backgroundColor;
}

void CLayer::SetBackgroundColor(const Color& color) {
  TreeLock lock(CTransaction::TreeMutex());
  if (color == m_backgroundColor) return;
  m_backgroundColor = color;
  MarkDirty(m_bounds);
}

uint32_t CLayer::GetAutoresizingMask() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_uAutoresizingMask;
}

void CLayer::SetAutoresizingMask(uint32_t uMask) {
  TreeLock lock(CTransaction::TreeMutex());
  m_uAutoresizingMask = uMask;
}

void CLayer::SetNeedsDisplayOnBoundsChange(bool bNeeds) {
  TreeLock lock(CTransaction::TreeMutex());
  m_bNeedsDisplayOnBoundsChange = bNeeds;
}

bool CLayer::GetNeedsDisplayOnBoundsChange() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_bNeedsDisplayOnBoundsChange;
}

void CLayer::AddSublayer(const std::shared_ptr<CLayer>& spLayer) {
  if (!spLayer || spLayer.get() == this) return;
  TreeLock lock(CTransaction::TreeMutex());
  // A layer cannot become a sublayer of its own descendant.
  for (std::shared_ptr<CLayer> spAncestor = shared_from_this(); spAncestor;
       spAncestor = spAncestor->m_wpSuperlayer.lock()) {
    // A cycle would make the walks along the superlayers, such as MarkDirty, run without end, and
    // its layers would keep each other alive.
    if (spAncestor == spLayer) return;
  }
  // This also handles a layer that is already a sublayer here: it leaves its old place and moves
  // to the top instead of being listed twice.
  spLayer->RemoveFromSuperlayer();
  m_sublayers.push_back(spLayer);
  spLayer->m_wpSuperlayer = weak_from_this();
  // Has to follow the setting of m_wpSuperlayer, as the mark travels through that link.
  spLayer->MarkFrameDirtyInSuperlayer();
}

void CLayer::RemoveFromSuperlayer() {
  TreeLock lock(CTransaction::TreeMutex());
  std::shared_ptr<CLayer> spSuper = m_wpSuperlayer.lock();
  if (!spSuper) return;
  // Marked while the link to the superlayer still exists; after the reset below the mark would go
  // nowhere.
  MarkFrameDirtyInSuperlayer();
  // Keep this layer alive until it has left the list that may hold its last reference.
  std::shared_ptr<CLayer> spSelf = shared_from_this();
  auto& list = spSuper->m_sublayers;
  list.erase(std::remove(list.begin(), list.end(), spSelf), list.end());
  m_wpSuperlayer.reset();
}

std::vector<std::shared_ptr<CLayer>> CLayer::GetSublayers() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_sublayers;
}

std::shared_ptr<CLayer> CLayer::GetSuperlayer() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_wpSuperlayer.lock();
}

void CLayer::SetNeedsDisplay() {
  TreeLock lock(CTransaction::TreeMutex());
  m_bNeedsDisplay = true;
  MarkDirty(m_bounds);
}

void CLayer::SetNeedsDisplayInRect(const RectF& rect) {
  TreeLock lock(CTransaction::TreeMutex());
  m_bNeedsDisplay = true;
  MarkDirty(rect);
}

bool CLayer::NeedsDisplay() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_bNeedsDisplay;
}

RectF CLayer::GetDirtyRect() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_dirty;
}

void CLayer::ClearDirty() {
  TreeLock lock(CTransaction::TreeMutex());
  m_dirty = RectF();
  m_bNeedsDisplay = false;
  // Sublayers clear their m_dirty too, which may hold an area collected while they were still
  // roots.
  for (const auto& spLayer : m_sublayers) spLayer->ClearDirty();
}

void CLayer::MarkDirty(const RectF& rect) {
  // Clipping at each level drops changes that an ancestor's bounds hide, so they cause no redraw.
  const RectF visible = rect.Intersection(m_bounds);
  if (visible.IsEmpty()) return;
  std::shared_ptr<CLayer> spSuper = m_wpSuperlayer.lock();
  if (!spSuper) {
    m_dirty = m_dirty.Union(visible);
    return;
  }
  // From bounds to superlayer coordinates: with the bounds' origin at (10, 10) and the position at
  // (100, 50), the point (15, 10) becomes (105, 50).
  spSuper->MarkDirty(visible.Offset(m_position.x - m_bounds.origin.x, m_position.y - m_bounds.origin.y));
}

void CLayer::MarkFrameDirtyInSuperlayer() {
  std::shared_ptr<CLayer> spSuper = m_wpSuperlayer.lock();
  if (spSuper) spSuper->MarkDirty(RectF(m_position.x, m_position.y, m_bounds.size.width, m_bounds.size.height));
}

void CLayer::ResizeSublayers(const SizeF& oldSize) {
  // m_bounds already holds the new size here, which is why the caller passes the old one.
  const double dw = m_bounds.size.width - oldSize.width;
  const double dh = m_bounds.size.height - oldSize.height;
  for (const auto& spLayer : m_sublayers) spLayer->ResizeForSuperlayer(dw, dh);
}

void CLayer::ResizeForSuperlayer(double dw, double dh) {
  if (m_uAutoresizingMask == kLayerNotSizable) return;
  // The change of each axis is shared equally among that axis's flexible parts.
  auto share = [](uint32_t uMask, uint32_t uMin, uint32_t uSize, uint32_t uMax, double delta, double& rOrigin,
                  double& rSize) {
    // With a flexible left margin and width, a superlayer 30 wider moves the layer by 15 and
    // widens it by 15. A flexible right margin takes its share too, though nothing is stored for
    // it.
    const int nFlexible = ((uMask & uMin) != 0) + ((uMask & uSize) != 0) + ((uMask & uMax) != 0);
    if (nFlexible == 0) return;
    const double part = delta / nFlexible;
    if ((uMask & uMin) != 0) rOrigin += part;
    if ((uMask & uSize) != 0) rSize = std::max(0.0, rSize + part);
  };
  RectF frame = GetFrame();
  share(m_uAutoresizingMask, kLayerMinXMargin, kLayerWidthSizable, kLayerMaxXMargin, dw, frame.origin.x,
        frame.size.width);
  share(m_uAutoresizingMask, kLayerMinYMargin, kLayerHeightSizable, kLayerMaxYMargin, dh, frame.origin.y,
        frame.size.height);
  // SetFrame passes the new size on through SetBounds, so the resize reaches the sublayers below
  // this one as well.
  SetFrame(frame);
}

void CLayer::RenderInContext(CDrawContext& context) const {
  // Translation and clip change on a copy, so the next sibling starts again from the superlayer's
  // origin and clip.
  CDrawContext local = context;
  const PixelRect frame = FramePixels();
  local.Translate(frame.left, frame.top);
  local.ClipTo(PixelRect{0, 0, frame.right - frame.left, frame.bottom - frame.top});
  if (local.IsClippedAway()) return;
  // From here on the origin is the bounds' origin.
  local.Translate(-static_cast<int32_t>(std::lround(m_bounds.origin.x)),
                  -static_cast<int32_t>(std::lround(m_bounds.origin.y)));
  // A sublayer that replaces everything in view hides what would be drawn under it.
  size_t nFirst = TopmostCoveringSublayer(local.GetClipAtOrigin());
  // The count of sublayers means that none covers the view, so background and content are drawn
  // and the loop starts at 0. If sublayer 1 of 3 covers it, only 1 and 2 are drawn.
  if (nFirst == m_sublayers.size()) {
    local.FillRect(PixelRect::Covering(m_bounds), m_backgroundColor);
    DrawInContext(local);
    nFirst = 0;
  }
  for (size_t i = nFirst; i < m_sublayers.size(); ++i) m_sublayers[i]->RenderInContext(local);
}

// Stricter than FillRect, which already paints an alpha of 0.999 as 255: such a layer still gets
// what lies under it drawn.
bool CLayer::IsOpaque() const { return m_backgroundColor.a >= 1.0f; }

bool CLayer::CoversArea(const PixelRect& area) const {
  if (IsOpaque() && HasWholePixelGeometry() && PixelRect::Covering(m_bounds).Contains(area)) return true;
  return TopmostCoveringSublayer(area) != m_sublayers.size();
}

PixelRect CLayer::FramePixels() const {
  // Origin and size are rounded separately, so the pixel width does not vary with the position: x
  // 0.4 and width 10.4 give 0 to 10, where rounding the right edge (10.8) would give 11.
  const auto x = static_cast<int32_t>(std::lround(m_position.x));
  const auto y = static_cast<int32_t>(std::lround(m_position.y));
  return PixelRect{x, y, x + static_cast<int32_t>(std::lround(m_bounds.size.width)),
                   y + static_cast<int32_t>(std::lround(m_bounds.size.height))};
}

bool CLayer::HasWholePixelGeometry() const {
  const auto Whole = [](double d) { return d == std::floor(d); };
  return Whole(m_position.x) && Whole(m_position.y) && Whole(m_bounds.origin.x) && Whole(m_bounds.origin.y) &&
         Whole(m_bounds.size.width) && Whole(m_bounds.size.height);
}

size_t CLayer::TopmostCoveringSublayer(const PixelRect& area) const {
  // Counts from size down to 1 and uses i - 1, as an unsigned index could not fall below 0 to end
  // the loop.
  for (size_t i = m_sublayers.size(); i > 0; --i) {
    const CLayer& rSublayer = *m_sublayers[i - 1];
    // Between pixels a layer's drawing and its clip may part by a column.
    if (rSublayer.IsOpaque() && rSublayer.HasWholePixelGeometry() && rSublayer.FramePixels().Contains(area))
      return i - 1;
  }
  return m_sublayers.size();
}

}  // namespace vl
