// GL contexts of the render code, over the off-screen GL of platform/render. Contexts of one
// share group share their textures and other GL objects; a group lives as long as any of its
// contexts. Used on one thread at a time (the one the context is current on).
#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/render/gl_surface.h"

namespace platform {
class OffscreenGLContext;
}

namespace gfx {

class GLContext;

class GLShareGroup {
 public:
  void AddContext(GLContext* pContext) { m_contexts.insert(pContext); }
  void RemoveContext(GLContext* pContext) { m_contexts.erase(pContext); }
  // The handle of the first context (by address) that has one; null when none has.
  void* GetHandle() const;

 private:
  std::set<GLContext*> m_contexts;
};

class GLContext {
 public:
  // A new context in the share group (a new group when null) compatible with the surface;
  // null when it cannot be initialised.
  static std::unique_ptr<GLContext> CreateGLContext(std::shared_ptr<GLShareGroup> spShareGroup,
                                                    GLSurface* pCompatibleSurface);
  static bool LosesAllContextsOnContextLost() { return false; }

  explicit GLContext(std::shared_ptr<GLShareGroup> spShareGroup);
  virtual ~GLContext();
  GLContext(const GLContext&) = delete;
  GLContext& operator=(const GLContext&) = delete;

  virtual bool Initialize(GLSurface* pCompatibleSurface) = 0;
  virtual void Destroy() = 0;
  virtual bool MakeCurrent(GLSurface* pSurface) = 0;
  virtual void ReleaseCurrent(GLSurface* pSurface) = 0;
  virtual bool IsCurrent(GLSurface* pSurface) = 0;
  // The platform context (a platform::OffscreenGLContext); null until initialised.
  virtual void* GetHandle() = 0;
  virtual void SetSwapInterval(int nInterval) = 0;
  // The GL_EXTENSIONS text (the context must be current); empty when GL gives none.
  virtual std::string GetExtensions();

  // Whether the extension text names the extension as a whole word.
  bool HasExtension(const char* szName);
  const std::shared_ptr<GLShareGroup>& share_group() const { return m_spShareGroup; }

 private:
  std::shared_ptr<GLShareGroup> m_spShareGroup;
};

class GLContextOSMesa : public GLContext {
 public:
  explicit GLContextOSMesa(std::shared_ptr<GLShareGroup> spShareGroup);
  ~GLContextOSMesa() override;

  bool Initialize(GLSurface* pCompatibleSurface) override;
  void Destroy() override;
  bool MakeCurrent(GLSurface* pSurface) override;
  void ReleaseCurrent(GLSurface* pSurface) override;
  bool IsCurrent(GLSurface* pSurface) override;
  void* GetHandle() override;
  void SetSwapInterval(int nInterval) override {}

 private:
  std::unique_ptr<platform::OffscreenGLContext> m_spContext;
};

}  // namespace gfx
