// Access to shared surfaces (platform/render/shared_surface.h) for the render code: one
// process-wide implementation, or none when shared memory cannot be used here. Callers
// treat a null support as "no surfaces": nothing is created and nothing fails loudly.
//
// Initialize may be called from any thread; the implementation is stateless.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/render/shared_surface.h"

namespace gfx {

using IOSurfaceRef = std::shared_ptr<platform::SharedSurface>;

class IOSurfaceSupport {
 public:
  // The process-wide implementation, or null when shared surfaces are not available.
  static IOSurfaceSupport* Initialize();
  // Tests only: makes Initialize answer pSupport (may be null, for "support missing")
  // until ResetForTesting.
  static void SetForTesting(IOSurfaceSupport* pSupport);
  static void ResetForTesting();

  virtual ~IOSurfaceSupport() = default;

  // A new global surface of that size with 4 bytes per element (the only size there is);
  // null on failure.
  virtual IOSurfaceRef IOSurfaceCreate(int32_t nWidth, int32_t nHeight, int32_t nBytesPerElement) = 0;
  virtual uint32_t IOSurfaceGetID(const IOSurfaceRef& spSurface) = 0;
  // The surface of the identifier, validated; null when there is no valid one.
  virtual IOSurfaceRef IOSurfaceLookup(uint32_t uId) = 0;
  virtual int32_t IOSurfaceGetWidth(const IOSurfaceRef& spSurface) = 0;
  virtual int32_t IOSurfaceGetHeight(const IOSurfaceRef& spSurface) = 0;
};

}  // namespace gfx
