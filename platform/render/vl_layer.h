// A layer of the layer kit: a rectangle in its superlayer (the frame) with a coordinate
// system of its own (the bounds), a background colour, content of its own (drawn by
// subclasses) and sublayers drawn over it in order. A layer clips what it and its
// sublayers draw to its bounds.
//
// Every change marks the area it affects as dirty in the root layer's coordinates, which is
// what a renderer asks for (vl_renderer.h). Thread-safe: each call takes the tree lock
// (vl_transaction.h). A superlayer owns its sublayers; a sublayer knows it weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/render/vl_draw_context.h"
#include "platform/render/vl_types.h"

namespace vl {

// How a sublayer follows a change of its superlayer's size.
enum AutoresizingMask : uint32_t {
  kLayerNotSizable = 0,
  kLayerMinXMargin = 1,
  kLayerWidthSizable = 2,
  kLayerMaxXMargin = 4,
  kLayerMinYMargin = 8,
  kLayerHeightSizable = 16,
  kLayerMaxYMargin = 32,
};

class CLayer : public std::enable_shared_from_this<CLayer> {
 public:
  static std::shared_ptr<CLayer> Create();
  virtual ~CLayer() = default;
  CLayer(const CLayer&) = delete;
  CLayer& operator=(const CLayer&) = delete;

  // The frame's origin is where the bounds' origin lies in the superlayer; setting the frame
  // also sets the bounds' size, and setting the bounds keeps the frame's origin.
  RectF GetFrame() const;
  void SetFrame(const RectF& frame);
  RectF GetBounds() const;
  void SetBounds(const RectF& bounds);

  Color GetBackgroundColor() const;
  void SetBackgroundColor(const Color& color);
  uint32_t GetAutoresizingMask() const;
  void SetAutoresizingMask(uint32_t uMask);
  // Whether a change of the bounds' size asks for a redisplay of the whole layer.
  void SetNeedsDisplayOnBoundsChange(bool bNeeds);
  bool GetNeedsDisplayOnBoundsChange() const;

  // Adds a layer on top of the others, taking it from its former superlayer.
  void AddSublayer(const std::shared_ptr<CLayer>& spLayer);
  void RemoveFromSuperlayer();
  std::vector<std::shared_ptr<CLayer>> GetSublayers() const;
  std::shared_ptr<CLayer> GetSuperlayer() const;

  // Asks for the layer (or a part, in bounds coordinates) to be drawn again.
  void SetNeedsDisplay();
  void SetNeedsDisplayInRect(const RectF& rect);
  bool NeedsDisplay() const;

  // The area changed since the last ClearDirty, in this layer's bounds coordinates: only
  // a root layer (one without a superlayer) collects it. Empty when nothing changed.
  RectF GetDirtyRect() const;
  // Forgets the dirty area and the needs-display marks of the whole tree.
  void ClearDirty();

  // Draws this layer and its sublayers. The context's origin is where this layer's frame
  // origin lies; the caller holds the tree lock. What an opaque sublayer covers whole is
  // not drawn under it.
  void RenderInContext(CDrawContext& context) const;

  // Whether the layer's own drawing replaces every pixel of its bounds, whatever lies under
  // it: an opaque background, or content that says so. The tree lock is held.
  virtual bool IsOpaque() const;
  // Whether the layer's picture replaces every pixel of the area (in bounds coordinates):
  // the layer is opaque, or an opaque sublayer covers the area. The tree lock is held.
  bool CoversArea(const PixelRect& area) const;

 protected:
  CLayer() = default;
  // The layer's own content over its background, in bounds coordinates (the context's
  // origin is the bounds' origin). The tree lock is held.
  virtual void DrawInContext(CDrawContext& context) const {}
  // Marks a rectangle in bounds coordinates dirty up to the root; the tree lock is held.
  void MarkDirty(const RectF& rect);

 private:
  // The pixels the layer draws into, in its superlayer's bounds coordinates.
  PixelRect FramePixels() const;
  // Frame and bounds lie on whole pixels.
  bool HasWholePixelGeometry() const;
  // The topmost sublayer that is opaque over the whole area; the count of sublayers when none.
  size_t TopmostCoveringSublayer(const PixelRect& area) const;
  void MarkFrameDirtyInSuperlayer();
  void ResizeSublayers(const SizeF& oldSize);
  void ResizeForSuperlayer(double dw, double dh);

  PointF m_position;  // the frame's origin
  RectF m_bounds;
  Color m_backgroundColor = kClear;
  uint32_t m_uAutoresizingMask = kLayerNotSizable;
  bool m_bNeedsDisplayOnBoundsChange = false;
  bool m_bNeedsDisplay = false;
  RectF m_dirty;  // root layers only
  std::vector<std::shared_ptr<CLayer>> m_sublayers;
  std::weak_ptr<CLayer> m_wpSuperlayer;
};

}  // namespace vl
