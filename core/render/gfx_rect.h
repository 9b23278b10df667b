// An integer rectangle of the render code: an origin and a size (never negative). Right and
// bottom edges are exclusive: a point on them lies outside.
#pragma once

#include <cstdint>

#include "core/render/gfx_point.h"
#include "core/render/gfx_size.h"
#include "platform/render/vl_types.h"

namespace gfx {

class Rect {
 public:
  Rect() = default;
  Rect(int32_t nWidth, int32_t nHeight) : m_size(nWidth, nHeight) {}
  Rect(int32_t nX, int32_t nY, int32_t nWidth, int32_t nHeight) : m_origin(nX, nY), m_size(nWidth, nHeight) {}
  explicit Rect(const Size& size) : m_size(size) {}
  Rect(const Point& origin, const Size& size) : m_origin(origin), m_size(size) {}
  // Layer values are truncated toward zero.
  explicit Rect(const vl::RectF& rect) : m_origin(rect.origin), m_size(rect.size) {}
  Rect& operator=(const vl::RectF& rect) { return *this = Rect(rect); }

  int32_t x() const { return m_origin.x(); }
  int32_t y() const { return m_origin.y(); }
  int32_t width() const { return m_size.width(); }
  int32_t height() const { return m_size.height(); }
  int32_t right() const { return x() + width(); }
  int32_t bottom() const { return y() + height(); }
  const Point& origin() const { return m_origin; }
  const Size& size() const { return m_size; }
  void set_x(int32_t nX) { m_origin.set_x(nX); }
  void set_y(int32_t nY) { m_origin.set_y(nY); }
  void set_width(int32_t nWidth) { m_size.set_width(nWidth); }
  void set_height(int32_t nHeight) { m_size.set_height(nHeight); }
  void set_origin(const Point& origin) { m_origin = origin; }
  void set_size(const Size& size) { m_size = size; }
  void SetRect(int32_t nX, int32_t nY, int32_t nWidth, int32_t nHeight);
  void Offset(int32_t dx, int32_t dy) { m_origin.Offset(dx, dy); }
  bool IsEmpty() const { return m_size.IsEmpty(); }
  vl::RectF ToLayerRect() const {
    return vl::RectF(static_cast<double>(x()), static_cast<double>(y()), static_cast<double>(width()),
                     static_cast<double>(height()));
  }

  bool operator==(const Rect& other) const = default;
  // By origin (y, then x), then by width and height.
  bool operator<(const Rect& other) const;

  bool Contains(int32_t nX, int32_t nY) const;
  // The other lies wholly inside; edges may coincide.
  bool Contains(const Rect& other) const;
  bool Intersects(const Rect& other) const;
  // The overlap; (0, 0, 0, 0) when there is none.
  Rect Intersect(const Rect& other) const;
  // The bounding rectangle; a rectangle without area yields the other one.
  Rect Union(const Rect& other) const;
  // This less the other, where the rest is one rectangle (the other spans this one's full
  // height or width); otherwise this unchanged.
  Rect Subtract(const Rect& other) const;
  // Moved (and shrunk where needed) to lie inside the other.
  Rect AdjustToFit(const Rect& other) const;
  // Shrunk to at most the size, keeping its centre.
  Rect Center(const Size& size) const;
  Point CenterPoint() const;
  // Same height and row, touching left and right; or same width and column, touching top
  // and bottom.
  bool SharesEdgeWith(const Rect& other) const;

 private:
  Point m_origin;
  Size m_size;
};

}  // namespace gfx
