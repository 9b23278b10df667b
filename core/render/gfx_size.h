// An integer size of the render code; a negative width or height is stored as 0.
#pragma once

#include <cstdint>

#include "platform/render/vl_types.h"

namespace gfx {

class Size {
 public:
  Size() = default;
  Size(int32_t nWidth, int32_t nHeight) : m_nWidth(Clamp(nWidth)), m_nHeight(Clamp(nHeight)) {}
  // Layer values are truncated toward zero.
  explicit Size(const vl::SizeF& size) : Size(static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)) {}
  Size& operator=(const vl::SizeF& size) { return *this = Size(size); }

  int32_t width() const { return m_nWidth; }
  int32_t height() const { return m_nHeight; }
  void set_width(int32_t nWidth) { m_nWidth = Clamp(nWidth); }
  void set_height(int32_t nHeight) { m_nHeight = Clamp(nHeight); }
  void SetSize(int32_t nWidth, int32_t nHeight) {
    set_width(nWidth);
    set_height(nHeight);
  }
  bool IsEmpty() const { return m_nWidth == 0 || m_nHeight == 0; }
  vl::SizeF ToLayerSize() const { return vl::SizeF{static_cast<double>(m_nWidth), static_cast<double>(m_nHeight)}; }

  bool operator==(const Size& other) const = default;

 private:
  static int32_t Clamp(int32_t n) { return n < 0 ? 0 : n; }

  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
};

}  // namespace gfx
