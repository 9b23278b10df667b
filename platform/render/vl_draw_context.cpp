/*
 * Draws filled rectangles and BGRA pixel blocks into a pixel target. Both kinds of drawing shift
 * their rectangle by the offset that Translate adds up, then cut it against m_clip. The clip is
 * kept in target pixels, so a later Translate leaves a clip already set where it is. It starts as
 * the whole target and ClipTo can only shrink it, which keeps the row and column arithmetic inside
 * the target's memory.
 */
#include "platform/render/vl_draw_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vl {

namespace {

uint8_t ToByte(float channel) { return static_cast<uint8_t>(std::lround(std::clamp(channel, 0.0f, 1.0f) * 255.0f)); }

uint8_t Blend(uint8_t dest, uint8_t source, unsigned alpha) {
  // Adding 127 before the division rounds to the nearest value: source 200 over 100 at alpha 128
  // gives 38427 / 255 = 150.
  return static_cast<uint8_t>((source * alpha + dest * (255u - alpha) + 127u) / 255u);
}

}  // namespace

PixelRect PixelRect::Intersection(const PixelRect& other) const {
  PixelRect result{std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
                   std::min(bottom, other.bottom)};
  // Rectangles that lie apart would give a right edge left of the left one; they become the zero
  // rectangle instead.
  if (result.IsEmpty()) return PixelRect();
  return result;
}

PixelRect PixelRect::Covering(const RectF& rect) {
  if (rect.IsEmpty()) return PixelRect();
  // Rounds outwards so that partly touched pixels count: 1.2 to 3.5 becomes 1 to 4.
  return PixelRect{static_cast<int32_t>(std::floor(rect.Left())), static_cast<int32_t>(std::floor(rect.Top())),
                   static_cast<int32_t>(std::ceil(rect.Right())), static_cast<int32_t>(std::ceil(rect.Bottom()))};
}

// A null base gives the clip no width, so FillRect and CopyBGRA return before touching memory.
CDrawContext::CDrawContext(const PixelTarget& target)
    : m_target(target), m_clip{0, 0, target.pBase != nullptr ? target.nWidth : 0, target.nHeight} {}

void CDrawContext::Translate(int32_t dx, int32_t dy) {
  m_nOffsetX += dx;
  m_nOffsetY += dy;
}

void CDrawContext::ClipTo(const PixelRect& rect) {
  const PixelRect shifted{rect.left + m_nOffsetX, rect.top + m_nOffsetY, rect.right + m_nOffsetX,
                          rect.bottom + m_nOffsetY};
  m_clip = m_clip.Intersection(shifted);
}

void CDrawContext::WritePixel(uint8_t* pPixel, const uint8_t (&bgra)[4]) const {
  if (m_target.eOrder == PixelOrder::kBGRA) {
    std::memcpy(pPixel, bgra, 4);
  } else {
    pPixel[0] = bgra[2];
    pPixel[1] = bgra[1];
    pPixel[2] = bgra[0];
    pPixel[3] = bgra[3];
  }
}

void CDrawContext::FillRect(const PixelRect& rect, const Color& color) {
  if (color.IsTransparent()) return;
  const PixelRect area =
      PixelRect{rect.left + m_nOffsetX, rect.top + m_nOffsetY, rect.right + m_nOffsetX, rect.bottom + m_nOffsetY}
          .Intersection(m_clip);
  if (area.IsEmpty()) return;
  const uint8_t bgra[4] = {ToByte(color.b), ToByte(color.g), ToByte(color.r), ToByte(color.a)};
  // Decided on the rounded byte, so an alpha of 0.999 (254.7) already counts as opaque and skips
  // the blending.
  const bool bOpaque = bgra[3] == 255;
  const int nR = m_target.eOrder == PixelOrder::kBGRA ? 2 : 0;
  const int nB = 2 - nR;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* pPixel = m_target.Row(y) + static_cast<size_t>(area.left) * 4;
    for (int32_t x = area.left; x < area.right; ++x, pPixel += 4) {
      if (bOpaque) {
        WritePixel(pPixel, bgra);
        continue;
      }
      pPixel[nB] = Blend(pPixel[nB], bgra[0], bgra[3]);
      pPixel[1] = Blend(pPixel[1], bgra[1], bgra[3]);
      pPixel[nR] = Blend(pPixel[nR], bgra[2], bgra[3]);
      // The alpha below fills part of what the source leaves: 128 over 128 gives 128 + 64 = 192,
      // and 255 stays 255.
      pPixel[3] = static_cast<uint8_t>(bgra[3] + (pPixel[3] * (255u - bgra[3]) + 127u) / 255u);
    }
  }
}

void CDrawContext::CopyBGRA(const uint8_t* pSource, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow,
                            bool bSourceBottomUp, int32_t x, int32_t y) {
  const int32_t left = x + m_nOffsetX;
  const int32_t top = y + m_nOffsetY;
  const PixelRect area = PixelRect{left, top, left + nWidth, top + nHeight}.Intersection(m_clip);
  if (area.IsEmpty()) return;
  const size_t nRowBytes = static_cast<size_t>(area.right - area.left) * 4;
  // The source is read in rising addresses, as the processor fetches ahead that way: a
  // bottom-up source read top row first took three times as long per frame.
  const int32_t nRows = area.bottom - area.top;
  for (int32_t nRow = 0; nRow < nRows; ++nRow) {
    const int32_t row = bSourceBottomUp ? area.bottom - 1 - nRow : area.top + nRow;
    // A bottom-up source of 10 rows at top 0, clipped to rows 0 to 7, starts with shown row 7,
    // which is source row 10 - 1 - 7 = 2.
    const int32_t nSourceRow = bSourceBottomUp ? nHeight - 1 - (row - top) : row - top;
    const uint8_t* pFrom =
        pSource + static_cast<size_t>(nSourceRow) * nBytesPerRow + static_cast<size_t>(area.left - left) * 4;
    uint8_t* pTo = m_target.Row(row) + static_cast<size_t>(area.left) * 4;
    if (m_target.eOrder == PixelOrder::kBGRA) {
      std::memcpy(pTo, pFrom, nRowBytes);
      continue;
    }
    // Swapping red and blue on whole pixels lets the compiler do many at once.
    for (size_t i = 0; i < nRowBytes; i += 4) {
      // The masks count on little-endian order: bytes 10 20 30 FF (hex) read as FF302010 and
      // become FF102030, stored as 30 20 10 FF.
      uint32_t uPixel;
      std::memcpy(&uPixel, pFrom + i, 4);
      uPixel = (uPixel & 0xff00ff00u) | ((uPixel >> 16) & 0xffu) | ((uPixel & 0xffu) << 16);
      std::memcpy(pTo + i, &uPixel, 4);
    }
  }
}

}  // namespace vl
