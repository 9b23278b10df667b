/*
 * Does the integer rectangle arithmetic: ordering, containment, overlap, union, difference,
 * fitting and centring. The tests compare exclusive edges, which are computed as origin plus size,
 * and the other operations return a new rectangle, leaving SetRect as the one that changes its
 * object. Subtract relies on Intersects and Contains to settle the simple cases first, and
 * AdjustToFit applies one shared step to each axis.
 */
#include "core/render/gfx_rect.h"

#include <algorithm>

namespace gfx {

namespace {

// One axis of AdjustToFit: the size shrinks to fit, the origin moves inside.
void AdjustAxis(int32_t nDstOrigin, int32_t nDstSize, int32_t& rOrigin, int32_t& rSize) {
  rSize = std::min(rSize, nDstSize);
  // The size has to be cut before this point, or the origin could be pushed out on the low side.
  // With a destination of origin 0 and size 100, origin 90 and size 30 give min(100, 120) - 30 =
  // 70.
  if (rOrigin < nDstOrigin)
    rOrigin = nDstOrigin;
  else
    rOrigin = std::min(nDstOrigin + nDstSize, rOrigin + rSize) - rSize;
}

}  // namespace

void Rect::SetRect(int32_t nX, int32_t nY, int32_t nWidth, int32_t nHeight) {
  m_origin = Point(nX, nY);
  m_size = Size(nWidth, nHeight);
}

bool Rect::operator<(const Rect& other) const {
  // Sizes break the tie between equal origins, so two rectangles of which neither is less are also
  // equal under ==, as an ordered container needs.
  if (m_origin == other.m_origin) {
    if (width() != other.width()) return width() < other.width();
    return height() < other.height();
  }
  if (y() != other.y()) return y() < other.y();
  return x() < other.x();
}

bool Rect::Contains(int32_t nX, int32_t nY) const { return nX >= x() && nX < right() && nY >= y() && nY < bottom(); }

bool Rect::Contains(const Rect& other) const {
  return other.x() >= x() && other.right() <= right() && other.y() >= y() && other.bottom() <= bottom();
}

bool Rect::Intersects(const Rect& other) const {
  // The comparisons are strict because edges are exclusive: spans 0 to 10 and 10 to 20 touch but
  // do not overlap.
  return x() < other.right() && other.x() < right() && y() < other.bottom() && other.y() < bottom();
}

Rect Rect::Intersect(const Rect& other) const {
  const int32_t nLeft = std::max(x(), other.x());
  const int32_t nTop = std::max(y(), other.y());
  const int32_t nRight = std::min(right(), other.right());
  const int32_t nBottom = std::min(bottom(), other.bottom());
  // Without this return, Size would clamp a negative side to 0 but the result would keep a stray
  // origin.
  if (nLeft >= nRight || nTop >= nBottom) return Rect();
  return Rect(nLeft, nTop, nRight - nLeft, nBottom - nTop);
}

Rect Rect::Union(const Rect& other) const {
  // A rectangle without area is skipped because its origin would otherwise stretch the bounds.
  if (IsEmpty()) return other;
  if (other.IsEmpty()) return *this;
  const int32_t nLeft = std::min(x(), other.x());
  const int32_t nTop = std::min(y(), other.y());
  return Rect(nLeft, nTop, std::max(right(), other.right()) - nLeft, std::max(bottom(), other.bottom()) - nTop);
}

Rect Rect::Subtract(const Rect& other) const {
  if (!Intersects(other)) return *this;
  if (other.Contains(*this)) return Rect();
  int32_t nLeft = x(), nTop = y(), nRight = right(), nBottom = bottom();
  // The other covers the full height, so only a left or right edge moves: (0, 0, 100, 50) less
  // (60, 0, 40, 50) gives nRight = 60 and so (0, 0, 60, 50).
  if (other.y() <= y() && other.bottom() >= bottom()) {
    if (other.x() <= x())
      nLeft = other.right();
    else
      nRight = other.x();
  } else if (other.x() <= x() && other.right() >= right()) {
    if (other.y() <= y())
      nTop = other.bottom();
    else
      nBottom = other.y();
  }
  return Rect(nLeft, nTop, nRight - nLeft, nBottom - nTop);
}

Rect Rect::AdjustToFit(const Rect& other) const {
  int32_t nX = x(), nY = y(), nWidth = width(), nHeight = height();
  AdjustAxis(other.x(), other.width(), nX, nWidth);
  AdjustAxis(other.y(), other.height(), nY, nHeight);
  return Rect(nX, nY, nWidth, nHeight);
}

Rect Rect::Center(const Size& size) const {
  const int32_t nWidth = std::min(width(), size.width());
  const int32_t nHeight = std::min(height(), size.height());
  // An odd spare pixel goes to the right or bottom: width 10 cut to 5 leaves 5, of which 2 lie on
  // the left.
  return Rect(x() + (width() - nWidth) / 2, y() + (height() - nHeight) / 2, nWidth, nHeight);
}

// The last pixel inside is at right() - 1, hence the - 1: from x = 0, width 4 gives 1 and width 5
// gives 2.
Point Rect::CenterPoint() const { return Point(x() + (width() - 1) / 2, y() + (height() - 1) / 2); }

bool Rect::SharesEdgeWith(const Rect& other) const {
  return (y() == other.y() && height() == other.height() && (x() == other.right() || right() == other.x())) ||
         (x() == other.x() && width() == other.width() && (y() == other.bottom() || bottom() == other.y()));
}

}  // namespace gfx
