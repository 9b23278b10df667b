/*
 * Composes a small layer tree into an image, saves it as a PNG and decodes that file with libpng
 * to compare pixels. MakePage builds the tree, Compose draws it and reports whether anything
 * changed, and WritePng saves the result for ReadPng to load. A second pass recolours one layer to
 * test partial redraw, and the last test covers writes that must fail.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/render/vl_compositor.h"
#include "platform/render/vl_text_layer.h"
#include "tests/support/temp_dir.h"

namespace {

using vl::RectF;

// Reads a PNG back as 8-bit RGBA with libpng's own reader.
bool ReadPng(const std::string& strPath, int& rWidth, int& rHeight, std::vector<uint8_t>& rPixels) {
  // libpng requires a zeroed png_image with its version set before the read begins.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, strPath.c_str())) return false;
  // The format is chosen after the header is read and before the pixels are; PNG_IMAGE_SIZE
  // depends on it, giving 40 * 24 * 4 = 3840 bytes for the test page.
  image.format = PNG_FORMAT_RGBA;
  rPixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rPixels.data(), 0, nullptr)) return false;
  rWidth = static_cast<int>(image.width);
  rHeight = static_cast<int>(image.height);
  return true;
}

// A page as the game page builds its overlay: white, a text line, and a red frame layer.
std::shared_ptr<vl::CLayer> MakePage() {
  auto spPage = vl::CLayer::Create();
  spPage->SetFrame(RectF(0, 0, 40, 24));
  auto spOverlay = vl::CLayer::Create();
  spOverlay->SetFrame(RectF(0, 0, 40, 24));
  spOverlay->SetBackgroundColor(vl::kWhite);
  spPage->AddSublayer(spOverlay);
  auto spText = vl::CTextLayer::Create();
  spText->SetFontSize(8);
  spText->SetFrame(RectF(0, 8, 40, 8));
  spText->SetForegroundColor(vl::kBlack);
  // Alpha 0 lets the white overlay show through behind the glyphs.
  spText->SetBackgroundColor(vl::Color{1, 1, 1, 0});
  spText->SetAlignment(vl::TextAlignment::kCenter);
  spText->SetString("OK");
  spOverlay->AddSublayer(spText);
  auto spRed = vl::CLayer::Create();
  spRed->SetFrame(RectF(30, 18, 4, 3));
  spRed->SetBackgroundColor(vl::Color{1, 0, 0, 1});
  spPage->AddSublayer(spRed);
  return spPage;
}

TEST(CompositorTest, WritesAPngThatReadsBackPixelForPixel) {
  velmora_test::TempDir dir;
  auto spPage = MakePage();
  vl::CCompositor compositor(spPage);
  bool bChanged = false;
  const vl::CImage& image = compositor.Compose(bChanged);
  EXPECT_TRUE(bChanged);
  ASSERT_EQ(image.nWidth, 40);
  ASSERT_EQ(image.nHeight, 24);

  const std::string strPath = (dir.path() / "page.png").string();
  int nError = 0;
  ASSERT_TRUE(vl::CCompositor::WritePng(image, strPath, nError)) << nError;
  int nWidth = 0, nHeight = 0;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(ReadPng(strPath, nWidth, nHeight, pixels));
  EXPECT_EQ(nWidth, 40);
  EXPECT_EQ(nHeight, 24);
  EXPECT_EQ(pixels, image.pixels);

  auto pixel = [&](int x, int y) {
    // Four bytes a pixel in rows of 40: (31, 19) starts at (19 * 40 + 31) * 4 = 3164. The capture
    // is by reference, so the lambda sees the new pixels after the second ReadPng.
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * 40 + x) * 4];
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
  };
  EXPECT_EQ(pixel(0, 0), "255,255,255,255");
  EXPECT_EQ(pixel(31, 19), "255,0,0,255");
  // "OK" centred on the text line: its 'O' starts at 14 (two 6-pixel cells in 40).
  EXPECT_EQ(pixel(14, 10), "0,0,0,255");
  EXPECT_EQ(pixel(13, 10), "255,255,255,255");

  // Nothing changed: nothing drawn. A change redraws only its area.
  compositor.Compose(bChanged);
  EXPECT_FALSE(bChanged);
  // Sublayer 1 is the red layer, added after the overlay; it covers x 30 to 33 and y 18 to 20.
  spPage->GetSublayers()[1]->SetBackgroundColor(vl::Color{0, 0, 1, 1});
  compositor.Compose(bChanged);
  EXPECT_TRUE(bChanged);
  ASSERT_TRUE(vl::CCompositor::WritePng(compositor.GetImage(), strPath, nError));  // replaces the file
  ASSERT_TRUE(ReadPng(strPath, nWidth, nHeight, pixels));
  EXPECT_EQ(pixel(31, 19), "0,0,255,255");
  // The text lies outside the recoloured area and must survive the partial redraw.
  EXPECT_EQ(pixel(14, 10), "0,0,0,255");
}

TEST(CompositorTest, AFailedWriteLeavesNothingBehind) {
  velmora_test::TempDir dir;
  vl::CImage image;
  // With a real size, the first failure comes from the missing directory and not from the image.
  image.Resize(2, 2);
  int nError = 0;
  EXPECT_FALSE(vl::CCompositor::WritePng(image, (dir.path() / "missing" / "a.png").string(), nError));
  EXPECT_EQ(nError, ENOENT);
  vl::CImage empty;
  EXPECT_FALSE(vl::CCompositor::WritePng(empty, (dir.path() / "b.png").string(), nError));
  EXPECT_EQ(nError, EINVAL);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
