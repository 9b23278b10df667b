// GL drawables of the render code, over the off-screen GL of platform/render: a
// 1 x 1 (or any size) buffer of our own to make a context current on, and the pixels of
// a shared surface, drawn into directly. Used on one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/render/gfx_size.h"

namespace platform {
class SharedSurface;
}

namespace gfx {

class GLSurface {
 public:
  // Once per process: whether off-screen GL can be used at all; later calls answer at once.
  static bool InitializeOneOff();
  // A new off-screen surface of that size, or null when it cannot be made.
  static std::unique_ptr<GLSurface> CreateOffscreenGLSurface(const Size& size);

  GLSurface() = default;
  virtual ~GLSurface() = default;
  GLSurface(const GLSurface&) = delete;
  GLSurface& operator=(const GLSurface&) = delete;

  virtual bool Initialize() { return true; }
  virtual void Destroy() = 0;
  virtual bool IsOffscreen() = 0;
  virtual bool SwapBuffers() = 0;
  virtual Size GetSize() = 0;
  // The memory the surface's pixels lie in (what a context draws into); null once destroyed.
  virtual void* GetHandle() = 0;
  virtual unsigned int GetBackingFrameBufferObject() { return 0; }
  // The distance between two pixel rows in bytes.
  virtual size_t GetBytesPerRow() = 0;
};

// The off-screen surfaces of the OSMesa stand-in.
class GLSurfaceOSMesa : public GLSurface {
 public:
  static bool InitializeOneOff();
};

// Pixels of our own, BGRA.
class PbufferGLSurfaceOSMesa : public GLSurfaceOSMesa {
 public:
  explicit PbufferGLSurfaceOSMesa(const Size& size) : m_size(size) {}
  ~PbufferGLSurfaceOSMesa() override { Destroy(); }

  bool Initialize() override;
  void Destroy() override { m_pixels.clear(); }
  bool IsOffscreen() override { return true; }
  bool SwapBuffers() override { return false; }
  Size GetSize() override { return m_size; }
  void* GetHandle() override { return m_pixels.empty() ? nullptr : m_pixels.data(); }
  size_t GetBytesPerRow() override { return static_cast<size_t>(m_size.width()) * 4; }

 private:
  Size m_size;
  std::vector<unsigned char> m_pixels;
};

// A shared surface's pixels (not owned: the surface must outlive this object).
class SharedSurfaceGLSurface : public GLSurfaceOSMesa {
 public:
  explicit SharedSurfaceGLSurface(platform::SharedSurface* pSurface) : m_pSurface(pSurface) {}
  ~SharedSurfaceGLSurface() override { Destroy(); }

  bool Initialize() override;
  void Destroy() override { m_pSurface = nullptr; }
  bool IsOffscreen() override { return true; }
  bool SwapBuffers() override { return false; }
  Size GetSize() override;
  void* GetHandle() override;
  size_t GetBytesPerRow() override;

 private:
  platform::SharedSurface* m_pSurface;
};

}  // namespace gfx
