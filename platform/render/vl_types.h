// Values of the layer kit: points, sizes and rectangles in layer units (one unit is one
// pixel; x grows to the right and y downwards from a layer's top-left corner) and colours
// with straight (not premultiplied) alpha, each channel from 0 to 1.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vl {

struct PointF {
  double x = 0;
  double y = 0;
};

struct SizeF {
  double width = 0;
  double height = 0;
};

struct RectF {
  PointF origin;
  SizeF size;

  RectF() = default;
  RectF(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

  double Left() const { return origin.x; }
  double Top() const { return origin.y; }
  double Right() const { return origin.x + size.width; }
  double Bottom() const { return origin.y + size.height; }
  bool IsEmpty() const { return size.width <= 0 || size.height <= 0; }

  bool operator==(const RectF& other) const {
    return origin.x == other.origin.x && origin.y == other.origin.y && size.width == other.size.width &&
           size.height == other.size.height;
  }

  // The bounding rectangle of both; an empty one adds nothing.
  RectF Union(const RectF& other) const {
    if (IsEmpty()) return other.IsEmpty() ? RectF() : other;
    if (other.IsEmpty()) return *this;
    const double left = std::min(Left(), other.Left());
    const double top = std::min(Top(), other.Top());
    return RectF(left, top, std::max(Right(), other.Right()) - left, std::max(Bottom(), other.Bottom()) - top);
  }
  // The overlap; an empty rectangle at the origin when there is none.
  RectF Intersection(const RectF& other) const {
    const double left = std::max(Left(), other.Left());
    const double top = std::max(Top(), other.Top());
    const double right = std::min(Right(), other.Right());
    const double bottom = std::min(Bottom(), other.Bottom());
    if (right <= left || bottom <= top) return RectF();
    return RectF(left, top, right - left, bottom - top);
  }
  RectF Offset(double dx, double dy) const { return RectF(origin.x + dx, origin.y + dy, size.width, size.height); }
};

struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;

  bool operator==(const Color& other) const = default;
  bool IsTransparent() const { return a <= 0; }
};

inline constexpr Color kWhite{1, 1, 1, 1};
inline constexpr Color kBlack{0, 0, 0, 1};
inline constexpr Color kClear{0, 0, 0, 0};

}  // namespace vl
