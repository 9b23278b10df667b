/* The render parent that the game client hands to a game module's client start call (the
 * void* render parent argument). It points to a ParentWindowData record that stays valid,
 * with the layer it names, until the host has destroyed the module client (the client's
 * destroy call has returned), even when the client quits before its start has finished.
 * The host destroys the client as the game ends whatever host operations the module still
 * holds (a save it asked for), so the module draws no more once that call has returned:
 *
 *  - kind PARENT_WINDOW_CORE_ANIMATION (3): the handle is a VXLayer. The module draws its
 *    frames into the layer's pixels between VXLayer_LockPixels and VXLayer_UnlockPixels
 *    and names the area it changed; the game client composes the layer and shares it.
 *  - kind PARENT_WINDOW_IOSURFACE (5): the handle is NULL. The module renders into shared
 *    surfaces of its own (velmora_surface.h) and reports each finished frame's surface
 *    identifier through the frame-rendered callback, as the callback's frame value.
 *
 * The records are laid out for LP64; the checks at the end hold the offsets. */
#ifndef VELMORA_RENDER_PARENT_H
#define VELMORA_RENDER_PARENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARENT_WINDOW_CORE_ANIMATION 3
#define PARENT_WINDOW_IOSURFACE 5

typedef struct ParentWindowData {
  int32_t nKind;
  void* pvHandle;
} ParentWindowData;

/* A rectangle in layer pixels: x grows to the right, y downwards from the top-left corner. */
typedef struct VXRect {
  int32_t nX;
  int32_t nY;
  int32_t nWidth;
  int32_t nHeight;
} VXRect;

/* The layer's pixels while locked: 4 bytes each in the order blue, green, red, alpha
 * (alpha 255 is opaque), the top row first, rows nBytesPerRow apart. */
typedef struct VXLayerPixels {
  void* pvBase;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nBytesPerRow;
  int32_t nReserved;
} VXLayerPixels;

typedef struct VXLayer VXLayer;

/* Locks the layer for drawing and describes its pixels (the layer's current size, which
 * follows the window). Returns 1, or 0 when the layer cannot be drawn into now. The lock
 * holds back the game client's composing: keep it short. Any thread. Once the host begins
 * to end the client (before it stops it), every lock returns 0; the pixels of a lock held
 * then stay until its unlock. */
typedef int32_t (*FPtr_VXLayer_LockPixels)(VXLayer* pLayer, VXLayerPixels* pPixels);
/* Unlocks the layer; pDirty names the area drawn (NULL: all of it). Only after a
 * successful lock, on the same thread. */
typedef void (*FPtr_VXLayer_UnlockPixels)(VXLayer* pLayer, const VXRect* pDirty);

struct VXLayer {
  uint32_t uStructSize; /* sizeof(VXLayer) of the host */
  uint32_t uVersion;    /* VXLAYER_VERSION */
  void* pvHost;         /* the host's, do not touch */
  FPtr_VXLayer_LockPixels VXLayer_LockPixels;
  FPtr_VXLayer_UnlockPixels VXLayer_UnlockPixels;
};

#define VXLAYER_VERSION 1

#ifdef __cplusplus
static_assert(offsetof(ParentWindowData, pvHandle) == 8 && sizeof(ParentWindowData) == 16, "LP64 layout");
static_assert(sizeof(VXLayerPixels) == 24 && offsetof(VXLayerPixels, nBytesPerRow) == 16, "LP64 layout");
static_assert(offsetof(VXLayer, VXLayer_LockPixels) == 16 && sizeof(VXLayer) == 32, "LP64 layout");
#else
_Static_assert(offsetof(ParentWindowData, pvHandle) == 8 && sizeof(ParentWindowData) == 16, "LP64 layout");
_Static_assert(sizeof(VXLayerPixels) == 24 && offsetof(VXLayerPixels, nBytesPerRow) == 16, "LP64 layout");
_Static_assert(offsetof(VXLayer, VXLayer_LockPixels) == 16 && sizeof(VXLayer) == 32, "LP64 layout");
#endif

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_RENDER_PARENT_H */
