// Composes a page's layer tree into an RGBA image, as the page would show it, and writes
// images as PNG files. A compositor keeps its image and draws only what changed since the
// last Compose (everything the first time and after a size change). One thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/render/vl_image.h"
#include "platform/render/vl_layer.h"
#include "platform/render/vl_renderer.h"

namespace vl {

class CCompositor {
 public:
  explicit CCompositor(std::shared_ptr<CLayer> spRoot);

  // Brings the image up to date with the tree (the root's bounds; transparent where no layer
  // draws) and returns it; true in rChanged when anything was drawn.
  const CImage& Compose(bool& rChanged);
  const CImage& GetImage() const { return m_image; }
  // Draws the whole tree (the root's bounds) straight into the target, replacing every pixel
  // (transparent where no layer draws), without going through the kept image. For a caller
  // that needs the picture in its own memory anyway: it saves a copy and a clearing pass.
  // bHoldsLastPicture: the target still holds what the last call drew (the caller's own
  // backing store, of the same size): only what changed since is drawn again, so that a
  // caller compositing back to back does not hold the tree for a whole picture each time.
  void ComposeInto(const PixelTarget& target, bool bHoldsLastPicture);

  // Writes the image as an 8-bit RGBA PNG, replacing strPath in one step; false with the
  // system error in nError (EINVAL for an empty image or a PNG library failure), and
  // strPath is then as it was.
  static bool WritePng(const CImage& image, const std::string& strPath, int& nError);

 private:
  // Draws what changed in the tree since the last frame into the target (bounds: the root's
  // part shown); true in rChanged when anything was drawn.
  void RedrawChanged(const PixelTarget& target, const RectF& bounds, bool& rChanged);

  std::shared_ptr<CLayer> m_spRoot;
  std::shared_ptr<CRenderer> m_spRenderer;
  CImage m_image;
  bool m_bComposedInto = false;  // the last picture went through ComposeInto
};

}  // namespace vl
