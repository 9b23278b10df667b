// The module writers' C interface to shared surfaces, over platform::SharedSurface.
#include "velmora_surface.h"

#include <memory>

#include "platform/render/shared_surface.h"

// The handle behind the C interface, sole owner of its surface. Wrap never makes one with a null
// spSurface, so the functions below check only the handle itself.
struct VXSurface {
  std::unique_ptr<platform::SharedSurface> spSurface;
};

namespace {

VXSurface* Wrap(std::unique_ptr<platform::SharedSurface> spSurface) {
  if (!spSurface) return nullptr;
  return new VXSurface{std::move(spSurface)};
}

}  // namespace

extern "C" {

VXSurface* VXSurfaceCreate(int32_t nWidth, int32_t nHeight) {
  int nError = 0;
  // The error code stops here; a C caller learns of a failure only through the null handle.
  return Wrap(platform::SharedSurface::Create(nWidth, nHeight, nError));
}

VXSurface* VXSurfaceLookup(uint32_t uId) {
  int nError = 0;
  return Wrap(platform::SharedSurface::Lookup(uId, nError));
}

// Ends the mapping, so base addresses taken from this handle become invalid; a creator's handle
// also removes the surface's name. Null is accepted.
void VXSurfaceRelease(VXSurface* pSurface) { delete pSurface; }

uint32_t VXSurfaceGetID(const VXSurface* pSurface) { return pSurface != nullptr ? pSurface->spSurface->GetId() : 0; }

int32_t VXSurfaceGetWidth(const VXSurface* pSurface) {
  return pSurface != nullptr ? pSurface->spSurface->GetWidth() : 0;
}

int32_t VXSurfaceGetHeight(const VXSurface* pSurface) {
  return pSurface != nullptr ? pSurface->spSurface->GetHeight() : 0;
}

size_t VXSurfaceGetBytesPerRow(const VXSurface* pSurface) {
  return pSurface != nullptr ? pSurface->spSurface->GetBytesPerRow() : 0;
}

// Memory from a looked-up surface is mapped read-only, and writing to it faults.
void* VXSurfaceGetBaseAddress(const VXSurface* pSurface) {
  return pSurface != nullptr ? pSurface->spSurface->GetBaseAddress() : nullptr;
}

uint64_t VXSurfaceGetFrameCounter(const VXSurface* pSurface) {
  return pSurface != nullptr ? pSurface->spSurface->GetFrameCounter() : 0;
}

void VXSurfaceIncrementFrameCounter(VXSurface* pSurface) {
  // Has no effect on a looked-up surface, whose mapping cannot be written.
  if (pSurface != nullptr) pSurface->spSurface->IncrementFrameCounter();
}

}  // extern "C"
