/*
 * Wraps OSMesa contexts that draw into memory the caller supplies, and adds a few fixed-function
 * GL steps for whichever context the calling thread has current. A context has no target until
 * MakeCurrent binds one, so that call comes before the drawing functions, which take no context
 * argument. Row distances arrive in bytes and go to GL in pixels, divided by 4. One process-wide
 * flag can switch off creation for good.
 */
#include "platform/render/offscreen_gl.h"

// glWindowPos2i is GL 1.4, declared only with the extension prototypes.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/osmesa.h>

#include <atomic>

#include "platform/leak_suppressions.h"

namespace {
[[maybe_unused]] const bool g_bLeakSuppressions = platform::LinkLeakSuppressions();
}  // namespace

namespace platform {

namespace {

OSMesaContext Native(void* pContext) { return static_cast<OSMesaContext>(pContext); }

// Atomic because any thread may ask for a context; nothing here sets it back to false.
std::atomic<bool> s_bUnavailableForTesting{false};

}  // namespace

std::unique_ptr<OffscreenGLContext> OffscreenGLContext::Create(const OffscreenGLContext* pShare) {
  if (s_bUnavailableForTesting.load()) return nullptr;
  // BGRA in memory, with depth and stencil buffers for whatever the module's layers need.
  OSMesaContext pShareNative = pShare != nullptr ? Native(pShare->m_pContext) : nullptr;
  // 24 depth bits, 8 stencil bits and no accumulation buffer; a null share handle gives the
  // context its own set of objects.
  OSMesaContext pContext = OSMesaCreateContextExt(OSMESA_BGRA, 24, 8, 0, pShareNative);
  if (pContext == nullptr) return nullptr;
  return std::unique_ptr<OffscreenGLContext>(new OffscreenGLContext(pContext));
}

bool OffscreenGLContext::IsAvailable() {
  // The trial context is destroyed at once and only the answer is kept. The flag is read again on
  // each call, since a cached true would otherwise outlast SetUnavailableForTesting.
  static const bool bAvailable = [] { return Create(nullptr) != nullptr; }();
  return bAvailable && !s_bUnavailableForTesting.load();
}

void OffscreenGLContext::SetUnavailableForTesting() { s_bUnavailableForTesting = true; }

OffscreenGLContext::~OffscreenGLContext() {
  // This unbinds only on the destroying thread, so the context must not still be current on
  // another one.
  ReleaseCurrent();
  OSMesaDestroyContext(Native(m_pContext));
}

bool OffscreenGLContext::MakeCurrent(void* pPixels, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow) {
  // For a width of 100 a row needs at least 400 bytes: 448 passes, while 402 is refused because it
  // is not a whole number of pixels.
  if (pPixels == nullptr || nWidth < 1 || nHeight < 1 || nBytesPerRow % 4 != 0 ||
      nBytesPerRow < static_cast<size_t>(nWidth) * 4)
    return false;
  if (!OSMesaMakeCurrent(Native(m_pContext), pPixels, GL_UNSIGNED_BYTE, nWidth, nHeight)) return false;
  // The setting belongs to the current context, so it has to follow OSMesaMakeCurrent; 448 bytes
  // become a row length of 112 pixels.
  OSMesaPixelStore(OSMESA_ROW_LENGTH, static_cast<GLint>(nBytesPerRow / 4));
  return true;
}

bool OffscreenGLContext::IsCurrent(const void* pPixels) const {
  if (OSMesaGetCurrentContext() != Native(m_pContext)) return false;
  if (pPixels == nullptr) return true;
  GLint nWidth = 0, nHeight = 0, nFormat = 0;
  void* pBuffer = nullptr;
  // Only the start address is compared, so the same memory bound with another size still counts as
  // current.
  return OSMesaGetColorBuffer(Native(m_pContext), &nWidth, &nHeight, &nFormat, &pBuffer) && pBuffer == pPixels;
}

void OffscreenGLContext::ReleaseCurrent() {
  if (OSMesaGetCurrentContext() == Native(m_pContext)) OSMesaMakeCurrent(nullptr, nullptr, 0, 0, 0);
}

namespace gl {

std::string GetExtensions() {
  if (OSMesaGetCurrentContext() == nullptr) return std::string();
  const GLubyte* szExtensions = glGetString(GL_EXTENSIONS);
  return szExtensions != nullptr ? std::string(reinterpret_cast<const char*>(szExtensions)) : std::string();
}

void ClearTarget(int32_t nWidth, int32_t nHeight) {
  glClearColor(0, 0, 0, 0);
  glViewport(0, 0, nWidth, nHeight);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, nWidth, 0, nHeight, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  // The viewport does not limit glClear, so the whole colour buffer is cleared even when nWidth x
  // nHeight is smaller.
  glClear(GL_COLOR_BUFFER_BIT);
}

void FillRect(int32_t nX, int32_t nY, int32_t nWidth, int32_t nHeight, float r, float g, float b, float a) {
  // A clear limited by the scissor box ignores matrices and blending, so the coordinates are plain
  // pixels and alpha is stored as given.
  glEnable(GL_SCISSOR_TEST);
  glScissor(nX, nY, nWidth, nHeight);
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

void Finish() { glFinish(); }

void ReadPixels(void* pDest, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow) {
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(nBytesPerRow / 4));
  glReadPixels(0, 0, nWidth, nHeight, GL_BGRA, GL_UNSIGNED_BYTE, pDest);
  // Back to 0, so that later reads in this context take their row length from the width again.
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

void DrawPixels(const void* pSource, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow) {
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(nBytesPerRow / 4));
  // Sets the raster position in window pixels, past the matrices and clipping that glRasterPos
  // would go through.
  glWindowPos2i(0, 0);
  glDisable(GL_BLEND);
  glDrawPixels(nWidth, nHeight, GL_BGRA, GL_UNSIGNED_BYTE, pSource);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

bool GetCurrentTarget(void*& pPixels, int32_t& nWidth, int32_t& nHeight, size_t& nBytesPerRow) {
  OSMesaContext pContext = OSMesaGetCurrentContext();
  if (pContext == nullptr) return false;
  GLint nW = 0, nH = 0, nFormat = 0;
  void* pBuffer = nullptr;
  if (!OSMesaGetColorBuffer(pContext, &nW, &nH, &nFormat, &pBuffer) || pBuffer == nullptr) return false;
  GLint nRowLength = 0;
  OSMesaGetIntegerv(OSMESA_ROW_LENGTH, &nRowLength);
  pPixels = pBuffer;
  nWidth = nW;
  nHeight = nH;
  // A row length of 0 means tightly packed rows: a width of 100 then gives 400 bytes, while a row
  // length of 112 gives 448.
  nBytesPerRow = static_cast<size_t>(nRowLength > 0 ? nRowLength : nW) * 4;
  return true;
}

}  // namespace gl

}  // namespace platform
