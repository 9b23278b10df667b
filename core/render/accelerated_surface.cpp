/*
 * Draws frames with an offscreen GL context and delivers them in an IOSurface. Initialize makes
 * the context on a 1x1 surface, and SetSurfaceSize then creates the IOSurface and its draw target.
 * For each frame StartDrawing makes the target current and clears it, and SwapBuffers completes
 * the frame. In frame buffer mode the target is built on the IOSurface; otherwise it is a separate
 * pbuffer whose pixels SwapBuffers copies over.
 */
#include "core/render/accelerated_surface.h"

#include "platform/render/offscreen_gl.h"

namespace gfx {

AcceleratedSurface::~AcceleratedSurface() {
  // The context goes before the memory it may still draw into.
  Destroy();
  m_spTarget.reset();
  m_spIOSurface.reset();
}

bool AcceleratedSurface::Initialize(GLContext* pShareContext, bool bFrameBufferMode) {
  m_bFrameBufferMode = bFrameBufferMode;
  if (!GLSurface::InitializeOneOff()) return false;
  m_spOffscreen = GLSurface::CreateOffscreenGLSurface(Size(1, 1));
  if (m_spOffscreen)
    m_spContext = GLContext::CreateGLContext(pShareContext != nullptr ? pShareContext->share_group() : nullptr,
                                             m_spOffscreen.get());
  if (!m_spOffscreen || !m_spContext) {
    Destroy();
    return false;
  }
  return true;
}

void AcceleratedSurface::Destroy() {
  if (m_spContext) m_spContext->ReleaseCurrent(nullptr);
  m_spContext.reset();
  m_spOffscreen.reset();
}

bool AcceleratedSurface::MakeCurrent() {
  if (!m_spContext) return false;
  return m_spContext->MakeCurrent(m_spOffscreen.get());
}

Size AcceleratedSurface::ClampToValidDimensions(const Size& size) {
  return Size(size.width() < 1 ? 1 : size.width(), size.height() < 1 ? 1 : size.height());
}

uint64_t AcceleratedSurface::SetSurfaceSize(const Size& size) {
  // Zero means either no change or a failure; a new surface is announced by its non-zero id.
  if (size == m_surfaceSize) return 0;
  IOSurfaceSupport* pSupport = IOSurfaceSupport::Initialize();
  if (pSupport == nullptr) return 0;
  // Moves the context from the old target to the 1x1 surface, so that the target can be dropped
  // below.
  if (!MakeCurrent()) return 0;
  const Size realSize = ClampToValidDimensions(size);
  IOSurfaceRef spNew = pSupport->IOSurfaceCreate(realSize.width(), realSize.height(), 4);
  if (!spNew) return 0;
  // The old surface's name goes with it; its memory stays mapped until the target that
  // draws into it is gone, which the context must not be current on any more.
  m_spTarget.reset();
  m_spIOSurface = std::move(spNew);
  m_realSize = realSize;
  if (!AllocateDrawTarget()) {
    m_spIOSurface.reset();
    m_uSurfaceId = 0;
    return 0;
  }
  // Keeps the size asked for, not the clamped one: after 0x300 the surface is 1x300, and asking
  // for 0x300 again returns 0 early. It is set only on success, so a failed size can be retried.
  m_surfaceSize = size;
  m_uSurfaceId = pSupport->IOSurfaceGetID(m_spIOSurface);
  return m_uSurfaceId;
}

bool AcceleratedSurface::AllocateDrawTarget() {
  if (m_bFrameBufferMode)
    m_spTarget = std::make_unique<SharedSurfaceGLSurface>(m_spIOSurface.get());
  else
    m_spTarget = std::make_unique<PbufferGLSurfaceOSMesa>(m_realSize);
  if (m_spTarget->Initialize()) return true;
  m_spTarget.reset();
  return false;
}

// Before the first successful SetSurfaceSize this is the 1x1 surface.
GLSurface* AcceleratedSurface::DrawTarget() const { return m_spTarget ? m_spTarget.get() : m_spOffscreen.get(); }

void AcceleratedSurface::StartDrawing() {
  if (m_spContext) m_spContext->MakeCurrent(DrawTarget());
  Clear(Rect(m_realSize));
}

void AcceleratedSurface::Clear(const Rect& rect) {
  if (!m_spContext || !m_spContext->IsCurrent(nullptr)) return;
  platform::gl::ClearTarget(rect.width(), rect.height());
}

void AcceleratedSurface::SwapBuffers() {
  if (!m_spIOSurface || !m_spContext || !m_spContext->IsCurrent(DrawTarget())) return;
  // Finishing writes the frame into the target's memory.
  platform::gl::Finish();
  // Rows are written at the IOSurface's own stride, which may be larger than the width needs.
  if (!m_bFrameBufferMode)
    platform::gl::ReadPixels(m_spIOSurface->GetBaseAddress(), m_realSize.width(), m_realSize.height(),
                             m_spIOSurface->GetBytesPerRow());
  // Counted last, after the pixels are in place.
  m_spIOSurface->IncrementFrameCounter();
}

}  // namespace gfx
