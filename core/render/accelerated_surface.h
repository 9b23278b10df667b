// The off-screen GL target whose frames other processes see through a shared surface: a
// private GL context on a 1 x 1 off-screen surface, and a shared surface (IOSurfaceSupport)
// that every frame is drawn into. In frame-buffer mode the context draws straight into the
// shared surface's pixels; in copy mode it draws into an off-screen buffer of the surface's
// size, which SwapBuffers copies into the shared surface.
//
// A new size gives a new shared surface with a new identifier; the replaced surface's name
// is removed at once (a reader that already looked it up keeps its pixels). Used from one
// thread only (the game client's main thread, under its render lock).
#pragma once

#include <cstdint>
#include <memory>

#include "core/render/gfx_rect.h"
#include "core/render/gfx_size.h"
#include "core/render/gl_context.h"
#include "core/render/gl_surface.h"
#include "core/render/io_surface_support.h"

namespace gfx {

class AcceleratedSurface {
 public:
  AcceleratedSurface() = default;
  virtual ~AcceleratedSurface();
  AcceleratedSurface(const AcceleratedSurface&) = delete;
  AcceleratedSurface& operator=(const AcceleratedSurface&) = delete;

  // Makes the context (sharing with pShareContext's group when given) and its 1 x 1
  // off-screen surface; false when GL cannot be used.
  bool Initialize(GLContext* pShareContext, bool bFrameBufferMode);
  // Forgets the context and the off-screen surface (the shared surface stays).
  void Destroy();
  // Makes the context current on the off-screen surface; false without a context.
  bool MakeCurrent();

  // A new shared surface of the size (each side raised to at least 1) and its identifier;
  // 0 when the size is the one last asked for (the identifier stays) or on failure.
  uint64_t SetSurfaceSize(const Size& size);
  uint64_t GetSurfaceId() const { return m_uSurfaceId; }
  Size GetSurfaceSize() const { return m_surfaceSize; }
  Size GetRealSize() const { return m_realSize; }
  GLContext* GetGLContext() const { return m_spContext.get(); }
  // The current shared surface, null before the first size.
  const IOSurfaceRef& GetIOSurface() const { return m_spIOSurface; }

  // Makes the context current on the frame's target and clears it.
  void StartDrawing();
  // Finishes the frame into the shared surface.
  void EndDrawing() { SwapBuffers(); }
  // Transparent black over (0, 0, width, height) of the rectangle, with a projection of
  // one unit per pixel; the rectangle's origin is not used.
  void Clear(const Rect& rect);
  static Size ClampToValidDimensions(const Size& size);
  void SwapBuffers();

 private:
  // Where the context draws: the shared surface itself, or in copy mode the off-screen
  // buffer of the real size.
  GLSurface* DrawTarget() const;
  bool AllocateDrawTarget();

  std::unique_ptr<GLSurface> m_spOffscreen;  // 1 x 1
  std::unique_ptr<GLContext> m_spContext;
  IOSurfaceRef m_spIOSurface;
  std::unique_ptr<GLSurface> m_spTarget;  // over m_spIOSurface, or the copy-mode buffer
  uint64_t m_uSurfaceId = 0;
  Size m_surfaceSize;
  Size m_realSize;
  bool m_bFrameBufferMode = false;
};

}  // namespace gfx
