/*
 * Creates GL contexts over the platform's off-screen GL and tracks which of them share objects. A
 * new context joins its share group in the base constructor, then Initialize asks that group for
 * an existing handle to share with. The group stores raw pointers, which each context removes on
 * destruction, while the contexts together keep the group alive.
 */
#include "core/render/gl_context.h"

#include "platform/render/offscreen_gl.h"

namespace gfx {

void* GLShareGroup::GetHandle() const {
  for (GLContext* pContext : m_contexts) {
    // A context still being initialised is already in the set but has no handle yet, so it is
    // passed over and never shares with itself.
    if (void* pHandle = pContext->GetHandle()) return pHandle;
  }
  return nullptr;
}

std::unique_ptr<GLContext> GLContext::CreateGLContext(std::shared_ptr<GLShareGroup> spShareGroup,
                                                      GLSurface* pCompatibleSurface) {
  auto spContext = std::make_unique<GLContextOSMesa>(std::move(spShareGroup));
  if (!spContext->Initialize(pCompatibleSurface)) return nullptr;
  return spContext;
}

GLContext::GLContext(std::shared_ptr<GLShareGroup> spShareGroup)
    : m_spShareGroup(spShareGroup ? std::move(spShareGroup) : std::make_shared<GLShareGroup>()) {
  // The derived part does not exist yet, so the group may only store the pointer here; GetHandle
  // is still pure virtual at this point.
  m_spShareGroup->AddContext(this);
}

GLContext::~GLContext() { m_spShareGroup->RemoveContext(this); }

std::string GLContext::GetExtensions() { return platform::gl::GetExtensions(); }

bool GLContext::HasExtension(const char* szName) {
  if (szName == nullptr || *szName == '\0') return false;
  // The added space lets the last name in the text match like the others.
  const std::string strExtensions = GetExtensions() + " ";
  const std::string strWanted = std::string(szName) + " ";
  // Whole names only: "GL_EXT_a " must not match inside "GL_EXT_ab ".
  for (size_t nPos = strExtensions.find(strWanted); nPos != std::string::npos;
       nPos = strExtensions.find(strWanted, nPos + 1)) {
    if (nPos == 0 || strExtensions[nPos - 1] == ' ') return true;
  }
  return false;
}

GLContextOSMesa::GLContextOSMesa(std::shared_ptr<GLShareGroup> spShareGroup) : GLContext(std::move(spShareGroup)) {}

GLContextOSMesa::~GLContextOSMesa() { Destroy(); }

bool GLContextOSMesa::Initialize(GLSurface* pCompatibleSurface) {
  auto* pShare = static_cast<platform::OffscreenGLContext*>(share_group()->GetHandle());
  m_spContext = platform::OffscreenGLContext::Create(pShare);
  if (!m_spContext) {
    Destroy();
    return false;
  }
  return true;
}

void GLContextOSMesa::Destroy() { m_spContext.reset(); }

bool GLContextOSMesa::IsCurrent(GLSurface* pSurface) {
  if (!m_spContext) return false;
  return m_spContext->IsCurrent(pSurface != nullptr ? pSurface->GetHandle() : nullptr);
}

bool GLContextOSMesa::MakeCurrent(GLSurface* pSurface) {
  if (!m_spContext || pSurface == nullptr) return false;
  // Skips binding again when the context is already current on this surface's memory.
  if (IsCurrent(pSurface)) return true;
  const Size size = pSurface->GetSize();
  // A failed bind drops the platform context. GetHandle then gives null, the share group stops
  // offering this context, and further MakeCurrent calls return false until Initialize succeeds
  // again.
  if (!m_spContext->MakeCurrent(pSurface->GetHandle(), size.width(), size.height(), pSurface->GetBytesPerRow())) {
    Destroy();
    return false;
  }
  return true;
}

void GLContextOSMesa::ReleaseCurrent(GLSurface* pSurface) {
  // IsCurrent is false without a platform context, which also guards the dereference.
  if (IsCurrent(pSurface)) m_spContext->ReleaseCurrent();
}

void* GLContextOSMesa::GetHandle() { return m_spContext.get(); }

}  // namespace gfx
