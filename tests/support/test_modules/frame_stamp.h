// The stamp a streaming test module writes into the picture's top row of each frame, read
// back from the page's composite by the frame benchmarks: the frame's number, the time the
// module announced it (steady clock, nanoseconds) and a check over both, so that a stamp
// caught while the module was rewriting it is seen as torn. Three bytes go into each pixel,
// since the composite keeps a surface pixel's colour but not its alpha.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora_test {

constexpr int kFrameStampPixels = 6;

// Into the first kFrameStampPixels pixels of a row of BGRA surface pixels.
inline void WriteFrameStamp(uint8_t* pRow, uint64_t uFrame, uint64_t uTimeNs) {
  uint8_t aBytes[3 * kFrameStampPixels] = {};
  const uint16_t uCheck = static_cast<uint16_t>((uFrame ^ uTimeNs ^ (uTimeNs >> 16)) & 0xffff);
  for (int i = 0; i < 8; ++i) {
    aBytes[i] = static_cast<uint8_t>(uFrame >> (8 * i));
    aBytes[8 + i] = static_cast<uint8_t>(uTimeNs >> (8 * i));
  }
  aBytes[16] = static_cast<uint8_t>(uCheck);
  aBytes[17] = static_cast<uint8_t>(uCheck >> 8);
  for (int i = 0; i < kFrameStampPixels; ++i) {
    pRow[4 * i] = aBytes[3 * i];
    pRow[4 * i + 1] = aBytes[3 * i + 1];
    pRow[4 * i + 2] = aBytes[3 * i + 2];
    pRow[4 * i + 3] = 0xff;
  }
}

// From the first pixels of a row of the composite (RGBA: the surface's blue is the third
// byte); false when the stamp is torn or absent.
inline bool ReadFrameStamp(const uint8_t* pRGBARow, uint64_t& uFrame, uint64_t& uTimeNs) {
  uint8_t aBytes[3 * kFrameStampPixels] = {};
  for (int i = 0; i < kFrameStampPixels; ++i) {
    aBytes[3 * i] = pRGBARow[4 * i + 2];
    aBytes[3 * i + 1] = pRGBARow[4 * i + 1];
    aBytes[3 * i + 2] = pRGBARow[4 * i];
  }
  uFrame = 0;
  uTimeNs = 0;
  for (int i = 0; i < 8; ++i) {
    uFrame |= static_cast<uint64_t>(aBytes[i]) << (8 * i);
    uTimeNs |= static_cast<uint64_t>(aBytes[8 + i]) << (8 * i);
  }
  const uint16_t uCheck = static_cast<uint16_t>(aBytes[16] | aBytes[17] << 8);
  return uFrame != 0 && uCheck == static_cast<uint16_t>((uFrame ^ uTimeNs ^ (uTimeNs >> 16)) & 0xffff);
}

}  // namespace velmora_test
