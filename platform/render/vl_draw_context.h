// Drawing the layer kit's content into memory: a PixelTarget names the pixels, a
// CDrawContext draws into them through a translation (where the current layer's bounds
// origin lies) and a clip rectangle, both in whole target pixels. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/render/vl_types.h"

namespace vl {

// The two byte orders the kit writes: shared surfaces and GL use BGRA, images RGBA.
enum class PixelOrder { kBGRA, kRGBA };

// 4 bytes per pixel; row 0 is the top unless bBottomUp (GL's order, the top is the last row).
struct PixelTarget {
  uint8_t* pBase = nullptr;
  int32_t nWidth = 0;
  int32_t nHeight = 0;
  size_t nBytesPerRow = 0;
  PixelOrder eOrder = PixelOrder::kRGBA;
  bool bBottomUp = false;

  // The row shown y pixels below the top.
  uint8_t* Row(int32_t y) const { return pBase + static_cast<size_t>(bBottomUp ? nHeight - 1 - y : y) * nBytesPerRow; }
};

// A rectangle of whole pixels, right and bottom exclusive.
struct PixelRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  bool IsEmpty() const { return right <= left || bottom <= top; }
  // Every pixel of other (a non-empty rectangle) lies in this one.
  bool Contains(const PixelRect& other) const {
    return !other.IsEmpty() && other.left >= left && other.top >= top && other.right <= right && other.bottom <= bottom;
  }
  PixelRect Intersection(const PixelRect& other) const;
  // The pixels a layer rectangle touches.
  static PixelRect Covering(const RectF& rect);
};

class CDrawContext {
 public:
  explicit CDrawContext(const PixelTarget& target);

  const PixelTarget& GetTarget() const { return m_target; }
  // Moves the origin by whole pixels; rectangles given later are relative to it.
  void Translate(int32_t dx, int32_t dy);
  int32_t GetOffsetX() const { return m_nOffsetX; }
  int32_t GetOffsetY() const { return m_nOffsetY; }
  // Narrows the clip to a rectangle given relative to the current origin.
  void ClipTo(const PixelRect& rect);
  bool IsClippedAway() const { return m_clip.IsEmpty(); }
  // The clip relative to the current origin.
  PixelRect GetClipAtOrigin() const {
    return PixelRect{m_clip.left - m_nOffsetX, m_clip.top - m_nOffsetY, m_clip.right - m_nOffsetX,
                     m_clip.bottom - m_nOffsetY};
  }

  // Paints a colour over the rectangle (source over, straight alpha).
  void FillRect(const PixelRect& rect, const Color& color);
  // Copies BGRA pixels (row 0 first in memory, shown at the bottom when bSourceBottomUp)
  // with their top-left corner at (x, y), unblended; only the clipped part is read.
  void CopyBGRA(const uint8_t* pSource, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow, bool bSourceBottomUp,
                int32_t x, int32_t y);

 private:
  void WritePixel(uint8_t* pPixel, const uint8_t (&bgra)[4]) const;

  PixelTarget m_target;
  PixelRect m_clip;  // in target pixels
  int32_t m_nOffsetX = 0;
  int32_t m_nOffsetY = 0;
};

}  // namespace vl
