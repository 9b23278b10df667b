// The layer a game module draws into through the C interface of velmora_render_parent.h
// (render parent kind 3): it keeps a BGRA pixel buffer of its bounds' size, top row first,
// that the module locks, draws into and unlocks naming the area it changed; the layer shows
// the buffer over its background. A size change gives the module a new, cleared buffer at
// its next lock.
//
// The lock is the tree lock (vl_transaction.h), so a frame is never composed half drawn.
// Thread-safe; a lock and its unlock happen on one thread. The host keeps the layer until
// the module client it was given to has been destroyed, and detaches it from the module
// before that: a lock after the detach is refused, so a module thread that still runs never
// draws into a layer on its way out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/render/include/velmora_render_parent.h"
#include "platform/render/vl_layer.h"

namespace vl {

class CModuleLayer : public CLayer {
 public:
  static std::shared_ptr<CModuleLayer> Create();

  // The C record to hand to the module; valid as long as this layer lives.
  VXLayer* GetVXLayer() { return &m_vxLayer; }
  // Takes the layer away from the module: every later lock answers 0. Waits for a lock the
  // module holds now (it holds the tree lock), so the pixels it draws into stay until its
  // unlock; a caller holding something the module's drawing waits for would deadlock.
  void DetachFromModule();

 protected:
  CModuleLayer();
  void DrawInContext(CDrawContext& context) const override;

 private:
  static int32_t LockPixels(VXLayer* pLayer, VXLayerPixels* pPixels);
  static void UnlockPixels(VXLayer* pLayer, const VXRect* pDirty);

  VXLayer m_vxLayer;
  std::vector<uint8_t> m_pixels;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  int m_nLocks = 0;
  bool m_bDetached = false;  // under the tree lock
};

}  // namespace vl
