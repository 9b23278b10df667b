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

// A mix of both values: a stamp torn between two frames passes it once in 2^32 reads.
inline uint32_t FrameStampCheck(uint64_t uFrame, uint64_t uTimeNs) {
  const uint64_t uMixed = (uFrame * 0x9e3779b97f4a7c15ull) ^ (uTimeNs * 0xc2b2ae3d27d4eb4full);
  return static_cast<uint32_t>(uMixed >> 32);
}

// Into the first kFrameStampPixels pixels of a row of BGRA surface pixels: the frame's
// number (its low 48 bits), the time and the check.
inline void WriteFrameStamp(uint8_t* pRow, uint64_t uFrame, uint64_t uTimeNs) {
  uint8_t aBytes[3 * kFrameStampPixels] = {};
  uFrame &= 0xffffffffffffull;
  const uint32_t uCheck = FrameStampCheck(uFrame, uTimeNs);
  for (int i = 0; i < 6; ++i) aBytes[i] = static_cast<uint8_t>(uFrame >> (8 * i));
  for (int i = 0; i < 8; ++i) aBytes[6 + i] = static_cast<uint8_t>(uTimeNs >> (8 * i));
  for (int i = 0; i < 4; ++i) aBytes[14 + i] = static_cast<uint8_t>(uCheck >> (8 * i));
  for (int i = 0; i < kFrameStampPixels; ++i) {
    pRow[4 * i] = aBytes[3 * i];
    pRow[4 * i + 1] = aBytes[3 * i + 1];
    pRow[4 * i + 2] = aBytes[3 * i + 2];
    pRow[4 * i + 3] = 0xff;
  }
}

// From the first pixels of a row of the page's window (BGRA, as the surface's); false when
// the stamp is torn or absent.
inline bool ReadFrameStamp(const uint8_t* pBGRARow, uint64_t& uFrame, uint64_t& uTimeNs) {
  uint8_t aBytes[3 * kFrameStampPixels] = {};
  for (int i = 0; i < kFrameStampPixels; ++i) {
    aBytes[3 * i] = pBGRARow[4 * i];
    aBytes[3 * i + 1] = pBGRARow[4 * i + 1];
    aBytes[3 * i + 2] = pBGRARow[4 * i + 2];
  }
  uFrame = 0;
  uTimeNs = 0;
  uint32_t uCheck = 0;
  for (int i = 0; i < 6; ++i) uFrame |= static_cast<uint64_t>(aBytes[i]) << (8 * i);
  for (int i = 0; i < 8; ++i) uTimeNs |= static_cast<uint64_t>(aBytes[6 + i]) << (8 * i);
  for (int i = 0; i < 4; ++i) uCheck |= static_cast<uint32_t>(aBytes[14 + i]) << (8 * i);
  return uFrame != 0 && uCheck == FrameStampCheck(uFrame, uTimeNs);
}

}  // namespace velmora_test
