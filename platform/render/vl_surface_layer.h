// A layer that shows a shared surface (shared_surface.h) found by its identifier: the
// surface pixel for pixel, unscaled, in the layer's top-left corner, its last row at the
// top (the surface holds its rows as GL does), clipped to the layer; the rest of the layer
// is white, as is all of it while no valid surface is held. A surface whose header does not
// fit its object is never adopted.
//
// Thread-safe like every layer; the held surface is read under the tree lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/render/shared_surface.h"
#include "platform/render/vl_layer.h"

namespace vl {

class CSharedSurfaceLayer : public CLayer {
 public:
  static std::shared_ptr<CSharedSurfaceLayer> Create();

  // Shows the surface uId, then asks for a redraw. A new non-zero identifier (or any
  // identifier while no surface is held) is looked up, replacing the held surface, which is
  // then dropped also when the look-up fails; the same identifier again, or 0, only
  // redraws. True when a look-up was made.
  //
  // A game that draws into a few surfaces in turn names each again and again: the last
  // surfaces held are kept, and one of them named again is taken back without mapping it
  // anew, as long as its identifier still names that very object.
  bool PaintSurface(uint64_t uId);

  uint64_t GetSurfaceId() const;
  int32_t GetSurfaceWidth() const;
  int32_t GetSurfaceHeight() const;
  bool HasSurface() const;
  // Set by every PaintSurface.
  bool WasPaintedTo() const;
  // How many times PaintSurface was called: the frames the layer was handed.
  uint64_t GetPaintCount() const;

  // Every pixel is the surface's or white.
  bool IsOpaque() const override { return true; }

 protected:
  CSharedSurfaceLayer() = default;
  void DrawInContext(CDrawContext& context) const override;

 private:
  static constexpr size_t kRecentSurfaces = 3;

  // The surface for uId from those held before (removed from them), else looked up.
  std::unique_ptr<platform::SharedSurface> TakeOrLookUp(uint32_t uId);

  std::unique_ptr<platform::SharedSurface> m_spSurface;
  // Held before, the latest first; at most kRecentSurfaces.
  std::vector<std::unique_ptr<platform::SharedSurface>> m_vecRecent;
  uint64_t m_uSurfaceId = 0;
  bool m_bWasPaintedTo = false;
  uint64_t m_uPaintCount = 0;
};

}  // namespace vl
