/* Shared pixel surfaces for game modules that render frames themselves (render parent
 * kind 5, see velmora_render_parent.h). A module creates a surface of its window's size,
 * draws each frame into its pixels and hands the surface's identifier to the host's
 * frame-rendered callback; the player looks the surface up by that identifier in another
 * process and shows it.
 *
 * Pixels are 4 bytes each, in the order blue, green, red, alpha; row 0 comes first in
 * memory and is shown at the bottom, so the last row is the top of the picture (as an
 * OpenGL frame buffer lies in memory). Rows are VXSurfaceGetBytesPerRow bytes apart.
 *
 * Surfaces live in POSIX shared memory under names that carry the user id, readable only
 * by that user. A surface's name disappears when its creator releases it; a process that
 * looked it up keeps the pixels until it releases its own reference. Link with the
 * velmora_surface library. Each VXSurface is used by one thread at a time. */
#ifndef VELMORA_SURFACE_H
#define VELMORA_SURFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VXSurface VXSurface;

/* A new surface of width x height (each 1 to 16384) with a new non-zero identifier, all
 * pixels zero; NULL when shared memory cannot be used or the size is out of range. */
VXSurface* VXSurfaceCreate(int32_t nWidth, int32_t nHeight);
/* The surface with that identifier, read-only; NULL when there is none or when it is not a
 * valid surface of this user. */
VXSurface* VXSurfaceLookup(uint32_t uId);
/* Releases the reference; the creator's release also removes the surface's name. NULL is
 * ignored. */
void VXSurfaceRelease(VXSurface* pSurface);

uint32_t VXSurfaceGetID(const VXSurface* pSurface);
int32_t VXSurfaceGetWidth(const VXSurface* pSurface);
int32_t VXSurfaceGetHeight(const VXSurface* pSurface);
size_t VXSurfaceGetBytesPerRow(const VXSurface* pSurface);
/* The first row; write only through a surface you created. */
void* VXSurfaceGetBaseAddress(const VXSurface* pSurface);

/* A frame counter kept with the surface: bump it after each finished frame. */
uint64_t VXSurfaceGetFrameCounter(const VXSurface* pSurface);
void VXSurfaceIncrementFrameCounter(VXSurface* pSurface);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_SURFACE_H */
