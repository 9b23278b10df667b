// Off-screen OpenGL without a window or display: the stand-in for CGL contexts and
// pbuffers, on OSMesa's software rasteriser. A context draws into plain memory given when
// it is made current (4 bytes per pixel in the order blue, green, red, alpha; row 0 is the
// bottom of the picture, as GL counts rows), so drawing into a shared surface's pixels
// needs no copy on our side.
//
// A context is current on one thread at a time, as with any GL; the GL tasks below act on
// the calling thread's current context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class OffscreenGLContext {
 public:
  // A new context that shares textures and other objects with pShare (may be null); null
  // when the rasteriser cannot make one.
  static std::unique_ptr<OffscreenGLContext> Create(const OffscreenGLContext* pShare);
  // Whether contexts can be made here at all: tried once per process.
  static bool IsAvailable();
  // From now on no context can be made, as on a machine without the rasteriser.
  static void SetUnavailableForTesting();

  ~OffscreenGLContext();
  OffscreenGLContext(const OffscreenGLContext&) = delete;
  OffscreenGLContext& operator=(const OffscreenGLContext&) = delete;

  // Makes this context current on the calling thread, drawing into nWidth x nHeight pixels
  // at pPixels, rows nBytesPerRow apart (a multiple of 4, at least nWidth * 4). The memory
  // must stay valid until another target is made current or the context is released.
  bool MakeCurrent(void* pPixels, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow);
  // Current on this thread, and (when pPixels is not null) drawing into pPixels.
  bool IsCurrent(const void* pPixels) const;
  // Leaves the calling thread without a current context, when this one is current.
  void ReleaseCurrent();
  // The rasteriser's own handle, never null.
  void* GetHandle() const { return m_pContext; }

 private:
  explicit OffscreenGLContext(void* pContext) : m_pContext(pContext) {}

  void* m_pContext;
};

// GL tasks on the calling thread's current context.
namespace gl {

// The GL_EXTENSIONS text, empty when there is none or no context is current.
std::string GetExtensions();
// Clears the colour buffer to transparent black with a viewport of nWidth x nHeight and a
// projection that maps (0, 0)-(nWidth, nHeight) onto it, y upwards.
void ClearTarget(int32_t nWidth, int32_t nHeight);
// Fills (nX, nY, nWidth, nHeight), y upwards from the bottom row, with one colour.
void FillRect(int32_t nX, int32_t nY, int32_t nWidth, int32_t nHeight, float r, float g, float b, float a);
// Waits until every drawing command has reached the target's memory.
void Finish();
// Copies the bottom-left nWidth x nHeight of what was drawn into pDest (BGRA, rows
// nBytesPerRow apart, bottom row first).
void ReadPixels(void* pDest, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow);
// Draws nWidth x nHeight BGRA pixels (rows nBytesPerRow apart, bottom row first) over
// the bottom-left of the target, unblended.
void DrawPixels(const void* pSource, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow);
// The current context's target: its pixels, size and row distance; false without one.
bool GetCurrentTarget(void*& pPixels, int32_t& nWidth, int32_t& nHeight, size_t& nBytesPerRow);

}  // namespace gl

}  // namespace platform
