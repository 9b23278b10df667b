/*
 * Forwards surface creation, lookup and queries to platform::SharedSurface behind an interface
 * that tests can replace. Initialize returns the override when one is set, otherwise a single
 * implementation made on first use, or null when shared surfaces are unavailable.
 */
#include "core/render/io_surface_support.h"

#include <atomic>

namespace gfx {

namespace {

class IOSurfaceSupportImpl : public IOSurfaceSupport {
 public:
  IOSurfaceRef IOSurfaceCreate(int32_t nWidth, int32_t nHeight, int32_t nBytesPerElement) override {
    // Create takes no element size, so any other value has to be refused here.
    if (nBytesPerElement != platform::SharedSurface::kBytesPerElement) return nullptr;
    int nError = 0;
    // The error code is dropped; callers get only the returned reference.
    return platform::SharedSurface::Create(nWidth, nHeight, nError);
  }
  uint32_t IOSurfaceGetID(const IOSurfaceRef& spSurface) override { return spSurface ? spSurface->GetId() : 0; }
  IOSurfaceRef IOSurfaceLookup(uint32_t uId) override {
    int nError = 0;
    return platform::SharedSurface::Lookup(uId, nError);
  }
  int32_t IOSurfaceGetWidth(const IOSurfaceRef& spSurface) override { return spSurface ? spSurface->GetWidth() : 0; }
  int32_t IOSurfaceGetHeight(const IOSurfaceRef& spSurface) override { return spSurface ? spSurface->GetHeight() : 0; }
};

// A separate flag is needed because a null override is itself a valid setting, meaning that
// support is missing.
std::atomic<bool> g_bOverridden{false};
std::atomic<IOSurfaceSupport*> g_pOverride{nullptr};

}  // namespace

IOSurfaceSupport* IOSurfaceSupport::Initialize() {
  if (g_bOverridden.load()) return g_pOverride.load();
  // Made once and kept for the life of the process.
  static IOSurfaceSupportImpl* const pImpl =
      platform::SharedSurface::IsAvailable() ? new IOSurfaceSupportImpl() : nullptr;
  return pImpl;
}

void IOSurfaceSupport::SetForTesting(IOSurfaceSupport* pSupport) {
  // The pointer is stored before the flag, so a thread that sees the flag set does not miss the
  // override.
  g_pOverride.store(pSupport);
  g_bOverridden.store(true);
}

void IOSurfaceSupport::ResetForTesting() {
  g_bOverridden.store(false);
  g_pOverride.store(nullptr);
}

}  // namespace gfx
