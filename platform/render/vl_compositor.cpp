/*
 * Draws a layer tree through a renderer, either into an image kept between calls or into a target
 * of the caller's, and encodes images as PNG files. Both drawing paths open a frame, set the
 * bounds, let RedrawChanged draw and close the frame. They share one renderer, so m_bComposedInto
 * remembers which path drew last: after a switch the tree is handed to the renderer anew. WritePng
 * uses no compositor state.
 */
#include "platform/render/vl_compositor.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/file_replace.h"
#include "platform/render/vl_transaction.h"

namespace vl {

namespace {

// Lives in WritePng's frame, outside the longjmp, so the errno of a failed write is still there
// afterwards.
struct PngSink {
  int fd;
  int nError;
};

void WriteToSink(png_structp pPng, png_bytep pData, png_size_t nLength) {
  auto* pSink = static_cast<PngSink*>(png_get_io_ptr(pPng));
  // write may take only part of the data, so the loop goes on with the rest, and a call
  // interrupted by a signal is repeated.
  while (nLength > 0 && pSink->nError == 0) {
    const ssize_t nWritten = write(pSink->fd, pData, nLength);
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      pSink->nError = errno;
      break;
    }
    pData += nWritten;
    nLength -= static_cast<png_size_t>(nWritten);
  }
  // Does not return: it jumps back to the setjmp in EncodePng.
  if (pSink->nError != 0) png_error(pPng, "write failed");
}

// Given a null flush function, libpng would use its default, which treats the io pointer as a
// FILE*; here it is a PngSink.
void FlushSink(png_structp) {}

// libpng reports errors by longjmp; everything that needs cleaning up lives outside.
bool EncodePng(const CImage& image, PngSink& sink) {
  png_structp pPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (pPng == nullptr) return false;
  png_infop pInfo = png_create_info_struct(pPng);
  // The jump target must be set before the calls below, which may all fail through it. pInfo is
  // not changed after setjmp, so its value is still defined when the jump lands here.
  if (pInfo == nullptr || setjmp(png_jmpbuf(pPng))) {
    png_destroy_write_struct(&pPng, &pInfo);
    return false;
  }
  png_set_write_fn(pPng, &sink, &WriteToSink, &FlushSink);
  png_set_IHDR(pPng, pInfo, static_cast<png_uint_32>(image.nWidth), static_cast<png_uint_32>(image.nHeight), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(pPng, pInfo);
  for (int32_t y = 0; y < image.nHeight; ++y) png_write_row(pPng, const_cast<png_bytep>(image.Pixel(0, y)));
  png_write_end(pPng, pInfo);
  png_destroy_write_struct(&pPng, &pInfo);
  return true;
}

}  // namespace

CCompositor::CCompositor(std::shared_ptr<CLayer> spRoot)
    : m_spRoot(std::move(spRoot)), m_spRenderer(CRenderer::Create()) {
  m_spRenderer->SetLayer(m_spRoot);
}

namespace {

// Makes the area (in the target's pixels) transparent.
void ClearArea(const PixelTarget& target, const PixelRect& area) {
  const int32_t left = std::max(0, area.left);
  const int32_t right = std::min(target.nWidth, area.right);
  // An area wholly outside the target, or an empty one, ends here before the width is cast to an
  // unsigned size.
  if (right <= left) return;
  for (int32_t y = std::max(0, area.top); y < std::min(target.nHeight, area.bottom); ++y)
    std::fill_n(target.Row(y) + static_cast<size_t>(left) * 4, static_cast<size_t>(right - left) * 4, uint8_t{0});
}

}  // namespace

const CImage& CCompositor::Compose(bool& rChanged) {
  rChanged = false;
  if (!m_spRoot) return m_image;
  m_spRenderer->BeginFrame(0);
  const RectF bounds = m_spRoot->GetBounds();
  // Rounds to the nearest pixel, halves away from zero: 100.4 gives 100 and 100.5 gives 101.
  const auto nWidth = static_cast<int32_t>(std::lround(bounds.size.width));
  const auto nHeight = static_cast<int32_t>(std::lround(bounds.size.height));
  if (nWidth != m_image.nWidth || nHeight != m_image.nHeight) m_image.Resize(nWidth, nHeight);
  m_spRenderer->SetBounds(bounds);
  // What ComposeInto drew since did not reach the kept image.
  if (m_bComposedInto) m_spRenderer->SetLayer(m_spRoot);
  RedrawChanged(m_image.Target(), bounds, rChanged);
  m_spRenderer->EndFrame();
  m_bComposedInto = false;
  return m_image;
}

void CCompositor::ComposeInto(const PixelTarget& target, bool bHoldsLastPicture) {
  if (!m_spRoot) return ClearArea(target, PixelRect{0, 0, target.nWidth, target.nHeight});
  m_spRenderer->BeginFrame(0);
  const RectF rootBounds = m_spRoot->GetBounds();
  const RectF bounds(rootBounds.origin.x, rootBounds.origin.y, target.nWidth, target.nHeight);
  m_spRenderer->SetBounds(bounds);
  // A target that does not hold the last picture is drawn whole; else only what changed, so
  // that a new frame waits for the tree only while that is drawn.
  if (!bHoldsLastPicture || !m_bComposedInto) m_spRenderer->SetLayer(m_spRoot);
  bool bChanged = false;
  RedrawChanged(target, bounds, bChanged);
  m_spRenderer->EndFrame();
  // Makes the next Compose set the layer again, and lets the next ComposeInto draw only changes if
  // its target holds the last picture.
  m_bComposedInto = true;
}

void CCompositor::RedrawChanged(const PixelTarget& target, const RectF& bounds, bool& rChanged) {
  const RectF update = m_spRenderer->UpdateBounds();
  if (update.IsEmpty()) return;
  // What lies under the changed area is drawn again from nothing (unless it is all drawn over).
  if (!m_spRenderer->Covers(update))
    ClearArea(target, PixelRect::Covering(update.Offset(-bounds.origin.x, -bounds.origin.y)));
  m_spRenderer->Render(target);
  rChanged = true;
}

bool CCompositor::WritePng(const CImage& image, const std::string& strPath, int& nError) {
  // Rows are read straight from the pixel buffer, so a buffer shorter than width * height * 4
  // would be read past its end; 10 x 10 needs 400 bytes.
  if (image.nWidth < 1 || image.nHeight < 1 ||
      image.pixels.size() < static_cast<size_t>(image.nWidth) * image.nHeight * 4) {
    nError = EINVAL;
    return false;
  }
  const std::filesystem::path target(strPath);
  // A bare file name has no parent path, so the current folder is used.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string strBase = target.filename().string();
  platform::ReplacementFile file;
  auto fnName = [&](uint64_t uRandom) {
    char szSuffix[32];
    // The suffix takes 21 characters and a terminator, within the 32. The temporary file is a
    // hidden sibling of the target, such as .a.png.<16 hex digits>.tmp.
    std::snprintf(szSuffix, sizeof(szSuffix), ".%016llx.tmp", static_cast<unsigned long long>(uRandom));
    return (folder / ("." + strBase + szSuffix)).string();
  };
  if (!file.Create(fnName, 0644, nError)) return false;
  PngSink sink{file.GetDescriptor(), 0};
  if (!EncodePng(image, sink)) {
    // Without a write error the failure came from libpng itself, which leaves no errno, so EINVAL
    // is reported.
    nError = sink.nError != 0 ? sink.nError : EINVAL;
    file.Discard();
    return false;
  }
  return file.CommitReplacing(strPath, nError);
}

}  // namespace vl
