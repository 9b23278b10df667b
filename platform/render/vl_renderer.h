// Renders a layer tree off screen, frame by frame: BeginFrame locks the tree, UpdateBounds
// tells the area that changed since the last frame (empty when nothing did, so an idle tree
// costs nothing), Render draws the tree over the update area and EndFrame forgets the
// changes and unlocks. The first frame after a new layer or new bounds updates everything.
//
// A renderer either draws into a target given to Render, or (made with
// CreateForCurrentGL) into whatever the calling thread's current off-screen GL context
// draws into (offscreen_gl.h). One thread drives a renderer, BeginFrame to EndFrame.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/render/vl_draw_context.h"
#include "platform/render/vl_layer.h"

namespace vl {

class CRenderer {
 public:
  static std::shared_ptr<CRenderer> Create();
  static std::shared_ptr<CRenderer> CreateForCurrentGL();
  ~CRenderer();
  CRenderer(const CRenderer&) = delete;
  CRenderer& operator=(const CRenderer&) = delete;

  void SetLayer(const std::shared_ptr<CLayer>& spLayer);
  std::shared_ptr<CLayer> GetLayer() const { return m_spLayer; }
  // The area of the root layer that is rendered, in its coordinates; the target's pixel
  // (0, 0) shows its top-left corner.
  void SetBounds(const RectF& bounds);
  RectF GetBounds() const { return m_bounds; }

  void BeginFrame(double time);
  // The changed area inside the bounds, in the root layer's coordinates.
  RectF UpdateBounds();
  // Widens what Render draws (by default the update bounds).
  void AddUpdateRect(const RectF& rect);
  // Draws into the current GL target (renderers for GL only); false without one.
  bool Render();
  // Draws into the target.
  void Render(const PixelTarget& target);
  // Whether the layers replace every pixel of the area (in the root's coordinates), so that
  // nothing drawn before under it shows.
  bool Covers(const RectF& area) const;
  void EndFrame();

 private:
  explicit CRenderer(bool bGL) : m_bGL(bGL) {}
  void RenderArea(const PixelTarget& target, const RectF& area) const;

  bool m_bGL;
  std::shared_ptr<CLayer> m_spLayer;
  RectF m_bounds;
  bool m_bEverythingChanged = true;
  bool m_bInFrame = false;
  RectF m_updateRect;
  std::vector<uint8_t> m_staging;  // GL renderers: the frame before it goes to GL
};

}  // namespace vl
