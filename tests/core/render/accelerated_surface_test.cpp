#include "core/render/accelerated_surface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/render/offscreen_gl.h"
#include "platform/render/shared_surface.h"
#include "platform/render/vl_image.h"
#include "platform/render/vl_renderer.h"
#include "platform/render/vl_surface_layer.h"

namespace {

using gfx::AcceleratedSurface;
using gfx::Size;

bool NameExists(uint64_t uId) {
  return std::filesystem::exists("/dev/shm" + platform::SharedSurface::ObjectName(static_cast<uint32_t>(uId)));
}

class AcceleratedSurfaceTest : public ::testing::Test {
 protected:
  void TearDown() override { gfx::IOSurfaceSupport::ResetForTesting(); }
};

TEST_F(AcceleratedSurfaceTest, SetSurfaceSizeCases) {
  AcceleratedSurface surface;
  ASSERT_TRUE(surface.Initialize(nullptr, true));

  // Nothing asked before: 0 x 0 is the size already stored.
  EXPECT_EQ(surface.SetSurfaceSize(Size(0, 0)), 0u);
  EXPECT_EQ(surface.GetSurfaceId(), 0u);
  EXPECT_EQ(surface.GetIOSurface(), nullptr);

  const uint64_t uFirst = surface.SetSurfaceSize(Size(800, 600));
  ASSERT_NE(uFirst, 0u);
  EXPECT_LE(uFirst, 0xffffffffu);  // a 32-bit identifier, upper half 0
  EXPECT_EQ(surface.GetSurfaceId(), uFirst);
  EXPECT_EQ(surface.GetRealSize(), Size(800, 600));

  // The same size again: no new surface, the identifier stays.
  EXPECT_EQ(surface.SetSurfaceSize(Size(800, 600)), 0u);
  EXPECT_EQ(surface.GetSurfaceId(), uFirst);

  // A new size: a new surface and identifier; the old name is gone at once.
  const uint64_t uSecond = surface.SetSurfaceSize(Size(640, 480));
  ASSERT_NE(uSecond, 0u);
  EXPECT_NE(uSecond, uFirst);
  EXPECT_FALSE(NameExists(uFirst));
  EXPECT_TRUE(NameExists(uSecond));

  // Back to 0 x 0: a real change, clamped to a 1 x 1 surface.
  const uint64_t uThird = surface.SetSurfaceSize(Size(0, 0));
  ASSERT_NE(uThird, 0u);
  EXPECT_EQ(surface.GetRealSize(), Size(1, 1));
  EXPECT_EQ(surface.GetSurfaceSize(), Size(0, 0));

  // -5 by 10 is stored as 0 by 10 and allocated as 1 by 10.
  ASSERT_NE(surface.SetSurfaceSize(Size(-5, 10)), 0u);
  int nError = 0;
  auto spFound = platform::SharedSurface::Lookup(static_cast<uint32_t>(surface.GetSurfaceId()), nError);
  ASSERT_NE(spFound, nullptr) << nError;
  EXPECT_EQ(spFound->GetWidth(), 1);
  EXPECT_EQ(spFound->GetHeight(), 10);
}

// Every surface's name goes with its surface: on a size change and when the owner goes.
TEST_F(AcceleratedSurfaceTest, LeavesNoNamesBehind) {
  std::vector<uint64_t> ids;
  {
    AcceleratedSurface surface;
    ASSERT_TRUE(surface.Initialize(nullptr, false));
    for (int nSide = 1; nSide <= 5; ++nSide) ids.push_back(surface.SetSurfaceSize(Size(nSide * 10, nSide)));
    for (size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_FALSE(NameExists(ids[i])) << i;
    EXPECT_TRUE(NameExists(ids.back()));
  }
  EXPECT_FALSE(NameExists(ids.back()));
}

TEST_F(AcceleratedSurfaceTest, WithoutSupportNothingIsCreated) {
  gfx::IOSurfaceSupport::SetForTesting(nullptr);
  AcceleratedSurface surface;
  ASSERT_TRUE(surface.Initialize(nullptr, true));
  EXPECT_EQ(surface.SetSurfaceSize(Size(640, 480)), 0u);
  EXPECT_EQ(surface.SetSurfaceSize(Size(10, 10)), 0u);
  EXPECT_EQ(surface.GetSurfaceId(), 0u);
  // Drawing without a surface is harmless.
  surface.StartDrawing();
  surface.EndDrawing();
}

TEST_F(AcceleratedSurfaceTest, SizeWithoutContextFails) {
  AcceleratedSurface surface;  // never initialised
  EXPECT_FALSE(surface.MakeCurrent());
  EXPECT_EQ(surface.SetSurfaceSize(Size(10, 10)), 0u);
}

// A frame drawn with GL lands in the shared surface as another process sees it: bottom row
// first, BGRA, in both modes.
TEST_F(AcceleratedSurfaceTest, FramesReachTheSharedSurface) {
  for (bool bFrameBufferMode : {true, false}) {
    SCOPED_TRACE(bFrameBufferMode ? "frame buffer" : "copy");
    AcceleratedSurface surface;
    ASSERT_TRUE(surface.Initialize(nullptr, bFrameBufferMode));
    const uint64_t uId = surface.SetSurfaceSize(Size(8, 4));
    ASSERT_NE(uId, 0u);
    int nError = 0;
    auto spReader = platform::SharedSurface::Lookup(static_cast<uint32_t>(uId), nError);
    ASSERT_NE(spReader, nullptr);

    surface.StartDrawing();
    platform::gl::FillRect(0, 0, 8, 1, 1, 0, 0, 1);  // the bottom row red
    platform::gl::FillRect(0, 3, 8, 1, 0, 0, 1, 1);  // the top row blue
    surface.EndDrawing();

    const uint8_t* pBottom = spReader->GetBaseAddress();
    const uint8_t* pMiddle = pBottom + spReader->GetBytesPerRow();
    const uint8_t* pTop = pBottom + 3 * spReader->GetBytesPerRow();
    EXPECT_EQ((std::to_string(pBottom[0]) + "," + std::to_string(pBottom[1]) + "," + std::to_string(pBottom[2]) + "," +
               std::to_string(pBottom[3])),
              "0,0,255,255");
    EXPECT_EQ(pTop[7 * 4 + 0], 255);
    EXPECT_EQ(pTop[7 * 4 + 2], 0);
    EXPECT_EQ(pMiddle[3], 0);  // cleared to transparent black
    EXPECT_EQ(spReader->GetFrameCounter(), 1u);
  }
}

// The game client's render pass: a layer tree rendered through the current GL context into
// the surface, then shown by the player's surface layer the right way up.
TEST_F(AcceleratedSurfaceTest, ALayerTreeRoundTripsThroughTheSurface) {
  auto spRoot = vl::CLayer::Create();
  spRoot->SetFrame(vl::RectF(0, 0, 6, 4));
  spRoot->SetBackgroundColor(vl::kWhite);
  auto spMark = vl::CLayer::Create();
  spMark->SetFrame(vl::RectF(0, 0, 2, 1));  // the top-left corner
  spMark->SetBackgroundColor(vl::Color{1, 0, 0, 1});
  spRoot->AddSublayer(spMark);

  AcceleratedSurface surface;
  ASSERT_TRUE(surface.Initialize(nullptr, true));
  const uint64_t uId = surface.SetSurfaceSize(Size(6, 4));
  ASSERT_NE(uId, 0u);
  auto spRenderer = vl::CRenderer::CreateForCurrentGL();
  spRenderer->SetLayer(spRoot);
  spRenderer->SetBounds(vl::RectF(0, 0, 6, 4));

  spRenderer->BeginFrame(0);
  ASSERT_FALSE(spRenderer->UpdateBounds().IsEmpty());
  surface.StartDrawing();
  spRenderer->AddUpdateRect(spRoot->GetBounds());
  ASSERT_TRUE(spRenderer->Render());
  spRenderer->EndFrame();
  surface.EndDrawing();

  // In the surface the top of the picture is the last row.
  int nError = 0;
  auto spReader = platform::SharedSurface::Lookup(static_cast<uint32_t>(uId), nError);
  ASSERT_NE(spReader, nullptr);
  const uint8_t* pLastRow = spReader->GetBaseAddress() + 3 * spReader->GetBytesPerRow();
  EXPECT_EQ(pLastRow[2], 255);  // red, in BGRA
  EXPECT_EQ(pLastRow[0], 0);
  EXPECT_EQ(spReader->GetBaseAddress()[0], 255);  // the bottom row is white

  auto spShown = vl::CSharedSurfaceLayer::Create();
  spShown->SetFrame(vl::RectF(0, 0, 6, 4));
  spShown->PaintSurface(uId);
  auto spPlayer = vl::CRenderer::Create();
  spPlayer->SetLayer(spShown);
  spPlayer->SetBounds(vl::RectF(0, 0, 6, 4));
  vl::CImage image;
  image.Resize(6, 4);
  spPlayer->BeginFrame(0);
  spPlayer->Render(image.Target());
  spPlayer->EndFrame();
  EXPECT_EQ(image.Pixel(1, 0)[0], 255);
  EXPECT_EQ(image.Pixel(1, 0)[1], 0);
  EXPECT_EQ(image.Pixel(2, 0)[1], 255);
  EXPECT_EQ(image.Pixel(0, 1)[1], 255);

  // Nothing changed since: the next pass draws nothing.
  spRenderer->BeginFrame(0);
  EXPECT_TRUE(spRenderer->UpdateBounds().IsEmpty());
  spRenderer->EndFrame();
}

TEST_F(AcceleratedSurfaceTest, ContextsShareAGroup) {
  AcceleratedSurface first;
  ASSERT_TRUE(first.Initialize(nullptr, true));
  AcceleratedSurface second;
  ASSERT_TRUE(second.Initialize(first.GetGLContext(), true));
  EXPECT_EQ(first.GetGLContext()->share_group(), second.GetGLContext()->share_group());
  EXPECT_NE(first.GetGLContext()->share_group()->GetHandle(), nullptr);

  ASSERT_TRUE(first.MakeCurrent());
  EXPECT_FALSE(first.GetGLContext()->GetExtensions().empty());
  // Whole names only: a prefix of an extension's name is not that extension.
  const std::string strExtensions = first.GetGLContext()->GetExtensions();
  const std::string strFirst = strExtensions.substr(0, strExtensions.find(' '));
  EXPECT_TRUE(first.GetGLContext()->HasExtension(strFirst.c_str()));
  EXPECT_FALSE(first.GetGLContext()->HasExtension(strFirst.substr(0, strFirst.size() - 1).c_str()));
}

}  // namespace
