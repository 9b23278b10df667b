// An RGBA image in memory, 4 bytes per pixel (red, green, blue, alpha; straight alpha), top
// row first, rows width * 4 bytes apart.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/render/vl_draw_context.h"

namespace vl {

struct CImage {
  int32_t nWidth = 0;
  int32_t nHeight = 0;
  std::vector<uint8_t> pixels;

  // Transparent black.
  void Resize(int32_t nNewWidth, int32_t nNewHeight) {
    nWidth = nNewWidth < 0 ? 0 : nNewWidth;
    nHeight = nNewHeight < 0 ? 0 : nNewHeight;
    pixels.assign(static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight) * 4, 0);
  }
  PixelTarget Target() {
    return PixelTarget{pixels.data(), nWidth, nHeight, static_cast<size_t>(nWidth) * 4, PixelOrder::kRGBA, false};
  }
  const uint8_t* Pixel(int32_t x, int32_t y) const {
    return pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(nWidth) + static_cast<size_t>(x)) * 4;
  }
};

}  // namespace vl
