// An integer point of the render code.
#pragma once

#include <cstdint>

#include "platform/render/vl_types.h"

namespace gfx {

// A plain value pair that starts at (0, 0). Unlike Size, it does not clamp, so negative
// coordinates are kept.
class Point {
 public:
  Point() = default;
  Point(int32_t nX, int32_t nY) : m_nX(nX), m_nY(nY) {}
  // Layer values are truncated toward zero.
  explicit Point(const vl::PointF& point) : m_nX(static_cast<int32_t>(point.x)), m_nY(static_cast<int32_t>(point.y)) {}

  int32_t x() const { return m_nX; }
  int32_t y() const { return m_nY; }
  void set_x(int32_t nX) { m_nX = nX; }
  void set_y(int32_t nY) { m_nY = nY; }
  // The sums are not range-checked, so they must stay within int32_t.
  void Offset(int32_t dx, int32_t dy) {
    m_nX += dx;
    m_nY += dy;
  }
  // A double holds every int32_t exactly, so nothing is lost here.
  vl::PointF ToLayerPoint() const { return vl::PointF{static_cast<double>(m_nX), static_cast<double>(m_nY)}; }

  bool operator==(const Point& other) const = default;

 private:
  int32_t m_nX = 0;
  int32_t m_nY = 0;
};

}  // namespace gfx
