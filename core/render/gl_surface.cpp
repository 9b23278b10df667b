/*
 * Supplies the memory a GL context draws into: either a zeroed buffer of its own or the pixels of
 * a shared surface it only points to. GLContextOSMesa::MakeCurrent reads handle, size and row
 * distance together, so the three must describe the same memory.
 */
#include "core/render/gl_surface.h"

#include "platform/render/offscreen_gl.h"
#include "platform/render/shared_surface.h"

namespace gfx {

bool GLSurface::InitializeOneOff() {
  // The static keeps the first answer, including false, for the whole process.
  static const bool bInitialized = GLSurfaceOSMesa::InitializeOneOff();
  return bInitialized;
}

std::unique_ptr<GLSurface> GLSurface::CreateOffscreenGLSurface(const Size& size) {
  auto spSurface = std::make_unique<PbufferGLSurfaceOSMesa>(size);
  if (!spSurface->Initialize()) return nullptr;
  return spSurface;
}

bool GLSurfaceOSMesa::InitializeOneOff() { return platform::OffscreenGLContext::IsAvailable(); }

bool PbufferGLSurfaceOSMesa::Initialize() {
  if (m_size.IsEmpty()) return false;
  // Widening comes before the product: 32768 x 32768 x 4 is 2^32, too large for int32_t.
  m_pixels.assign(static_cast<size_t>(m_size.width()) * static_cast<size_t>(m_size.height()) * 4, 0);
  return true;
}

bool SharedSurfaceGLSurface::Initialize() { return m_pSurface != nullptr && m_pSurface->IsCreator(); }

Size SharedSurfaceGLSurface::GetSize() {
  return m_pSurface != nullptr ? Size(m_pSurface->GetWidth(), m_pSurface->GetHeight()) : Size();
}

void* SharedSurfaceGLSurface::GetHandle() { return m_pSurface != nullptr ? m_pSurface->GetBaseAddress() : nullptr; }

size_t SharedSurfaceGLSurface::GetBytesPerRow() { return m_pSurface != nullptr ? m_pSurface->GetBytesPerRow() : 0; }

}  // namespace gfx
