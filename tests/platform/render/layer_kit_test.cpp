#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/render/shared_surface.h"
#include "platform/render/vl_image.h"
#include "platform/render/vl_layer.h"
#include "platform/render/vl_module_layer.h"
#include "platform/render/vl_renderer.h"
#include "platform/render/vl_surface_layer.h"
#include "platform/render/vl_text_layer.h"
#include "platform/render/vl_transaction.h"

namespace vl {
void PrintTo(const RectF& r, std::ostream* os) {
  *os << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
}
}  // namespace vl

namespace {

using vl::RectF;

std::string PixelText(const uint8_t* p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

// One whole frame of a tree into a fresh RGBA image of the renderer's bounds.
vl::CImage RenderWhole(const std::shared_ptr<vl::CLayer>& spRoot, int nWidth, int nHeight) {
  auto spRenderer = vl::CRenderer::Create();
  spRenderer->SetLayer(spRoot);
  spRenderer->SetBounds(RectF(0, 0, nWidth, nHeight));
  vl::CImage image;
  image.Resize(nWidth, nHeight);
  spRenderer->BeginFrame(0);
  spRenderer->Render(image.Target());
  spRenderer->EndFrame();
  return image;
}

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_spRoot = vl::CLayer::Create();
    m_spRoot->SetFrame(RectF(0, 0, 100, 100));
    m_spChild = vl::CLayer::Create();
    m_spChild->SetFrame(RectF(10, 10, 20, 20));
    m_spRoot->AddSublayer(m_spChild);
    m_spRenderer = vl::CRenderer::Create();
    m_spRenderer->SetLayer(m_spRoot);
    m_spRenderer->SetBounds(RectF(0, 0, 100, 100));
  }

  // The area the next frame would draw; the frame then ends.
  RectF NextUpdate() {
    m_spRenderer->BeginFrame(0);
    const RectF update = m_spRenderer->UpdateBounds();
    m_spRenderer->EndFrame();
    return update;
  }

  std::shared_ptr<vl::CLayer> m_spRoot;
  std::shared_ptr<vl::CLayer> m_spChild;
  std::shared_ptr<vl::CRenderer> m_spRenderer;
};

TEST_F(RendererTest, ReportsWhatChangedAndNothingWhenIdle) {
  EXPECT_EQ(NextUpdate(), RectF(0, 0, 100, 100));  // a new layer: everything
  EXPECT_TRUE(NextUpdate().IsEmpty());             // idle

  m_spChild->SetBackgroundColor(vl::kBlack);
  EXPECT_EQ(NextUpdate(), RectF(10, 10, 20, 20));
  m_spChild->SetBackgroundColor(vl::kBlack);  // the same colour again changes nothing
  EXPECT_TRUE(NextUpdate().IsEmpty());

  // A move dirties where the layer was and where it is.
  m_spChild->SetFrame(RectF(50, 50, 20, 20));
  EXPECT_EQ(NextUpdate(), RectF(10, 10, 60, 60));

  // A grandchild's change, in the root's coordinates, clipped by its layer.
  auto spGrandchild = vl::CLayer::Create();
  spGrandchild->SetFrame(RectF(15, 5, 10, 10));
  m_spChild->AddSublayer(spGrandchild);
  EXPECT_EQ(NextUpdate(), RectF(65, 55, 5, 10));
  spGrandchild->SetNeedsDisplayInRect(RectF(0, 0, 2, 2));
  EXPECT_EQ(NextUpdate(), RectF(65, 55, 2, 2));

  // Outside the renderer's bounds nothing counts; new bounds redraw everything.
  m_spChild->SetFrame(RectF(200, 200, 20, 20));
  EXPECT_EQ(NextUpdate(), RectF(50, 50, 20, 20));
  m_spChild->SetNeedsDisplay();
  EXPECT_TRUE(NextUpdate().IsEmpty());
  m_spRenderer->SetBounds(RectF(0, 0, 50, 50));
  EXPECT_EQ(NextUpdate(), RectF(0, 0, 50, 50));

  m_spChild->RemoveFromSuperlayer();
  EXPECT_TRUE(m_spRoot->GetSublayers().empty());
  EXPECT_TRUE(NextUpdate().IsEmpty());  // it was outside the bounds
}

TEST_F(RendererTest, AFrameHoldsTheTreeAgainstOtherThreads) {
  auto tryLockElsewhere = [] {
    return std::async(std::launch::async,
                      [] {
                        auto& mutex = vl::CTransaction::TreeMutex();
                        const bool bLocked = mutex.try_lock();
                        if (bLocked) mutex.unlock();
                        return bLocked;
                      })
        .get();
  };
  m_spRenderer->BeginFrame(0);
  EXPECT_FALSE(tryLockElsewhere());
  m_spRenderer->EndFrame();
  EXPECT_TRUE(tryLockElsewhere());

  vl::CTransaction::Begin();
  vl::CTransaction::Begin();
  vl::CTransaction::Commit();
  EXPECT_FALSE(tryLockElsewhere());  // still inside the outer transaction
  vl::CTransaction::Commit();
  vl::CTransaction::Commit();  // without a Begin: nothing
  EXPECT_TRUE(tryLockElsewhere());
}

TEST_F(RendererTest, SublayersFollowTheirMask) {
  struct Case {
    uint32_t uMask;
    RectF expected;
  };
  const Case kCases[] = {
      {vl::kLayerWidthSizable | vl::kLayerHeightSizable, RectF(10, 10, 120, 10)},
      {vl::kLayerNotSizable, RectF(10, 10, 20, 20)},
      {vl::kLayerMinXMargin | vl::kLayerMaxXMargin, RectF(60, 10, 20, 20)},
      {vl::kLayerMinYMargin, RectF(10, 0, 20, 20)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uMask);
    m_spRoot->SetFrame(RectF(0, 0, 100, 100));
    m_spChild->SetFrame(RectF(10, 10, 20, 20));
    m_spChild->SetAutoresizingMask(c.uMask);
    m_spRoot->SetFrame(RectF(0, 0, 200, 90));
    EXPECT_EQ(m_spChild->GetFrame(), c.expected);
  }
}

// A surface whose every pixel names its column and row: B = x, G = row, R = 7, A = 255.
std::unique_ptr<platform::SharedSurface> MakeSurface(int nWidth, int nHeight) {
  int nError = 0;
  auto spSurface = platform::SharedSurface::Create(nWidth, nHeight, nError);
  if (!spSurface) return nullptr;
  for (int row = 0; row < nHeight; ++row) {
    uint8_t* p = spSurface->GetBaseAddress() + static_cast<size_t>(row) * spSurface->GetBytesPerRow();
    for (int x = 0; x < nWidth; ++x) {
      p[x * 4 + 0] = static_cast<uint8_t>(x);
      p[x * 4 + 1] = static_cast<uint8_t>(row);
      p[x * 4 + 2] = 7;
      p[x * 4 + 3] = 255;
    }
  }
  return spSurface;
}

TEST(SharedSurfaceLayerTest, ShowsTheSurfaceTopLeftUnscaledWithRowsReversed) {
  struct Case {
    const char* name;
    int nSurfaceWidth, nSurfaceHeight, nLayerWidth, nLayerHeight;
  };
  const Case kCases[] = {
      {"larger than the layer", 9, 7, 5, 4},
      {"smaller than the layer", 3, 2, 6, 5},
      {"the layer's size", 4, 4, 4, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto spSurface = MakeSurface(c.nSurfaceWidth, c.nSurfaceHeight);
    ASSERT_NE(spSurface, nullptr);
    // The layer sits inside a page at an offset, to show it draws in its own place.
    auto spPage = vl::CLayer::Create();
    spPage->SetFrame(RectF(0, 0, c.nLayerWidth + 3, c.nLayerHeight + 2));
    auto spLayer = vl::CSharedSurfaceLayer::Create();
    spLayer->SetFrame(RectF(2, 1, c.nLayerWidth, c.nLayerHeight));
    spPage->AddSublayer(spLayer);
    EXPECT_TRUE(spLayer->PaintSurface(spSurface->GetId()));
    EXPECT_EQ(spLayer->GetSurfaceWidth(), c.nSurfaceWidth);

    const vl::CImage image = RenderWhole(spPage, c.nLayerWidth + 3, c.nLayerHeight + 2);
    for (int y = 0; y < c.nLayerHeight; ++y) {
      for (int x = 0; x < c.nLayerWidth; ++x) {
        SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
        std::string strExpected = "255,255,255,255";
        if (x < c.nSurfaceWidth && y < c.nSurfaceHeight)  // the surface's last row at the top
          strExpected = "7," + std::to_string(c.nSurfaceHeight - 1 - y) + "," + std::to_string(x) + ",255";
        ASSERT_EQ(PixelText(image.Pixel(x + 2, y + 1)), strExpected);
      }
    }
    EXPECT_EQ(PixelText(image.Pixel(0, 0)), "0,0,0,0");  // the page itself draws nothing
  }
}

TEST(SharedSurfaceLayerTest, AdoptsOnlyNewValidSurfaces) {
  auto spLayer = vl::CSharedSurfaceLayer::Create();
  spLayer->SetFrame(RectF(0, 0, 4, 4));
  // Identifier 0 before any surface: nothing adopted, white.
  spLayer->PaintSurface(0);
  EXPECT_FALSE(spLayer->HasSurface());
  EXPECT_TRUE(spLayer->WasPaintedTo());
  EXPECT_EQ(PixelText(RenderWhole(spLayer, 4, 4).Pixel(1, 1)), "255,255,255,255");

  auto spSurface = MakeSurface(2, 2);
  const uint32_t uId = spSurface->GetId();
  EXPECT_TRUE(spLayer->PaintSurface(uId));
  EXPECT_FALSE(spLayer->PaintSurface(uId));  // the same identifier only redraws
  EXPECT_FALSE(spLayer->PaintSurface(0));
  EXPECT_EQ(spLayer->GetSurfaceId(), uId);

  // The held surface survives its creator's release; an identifier that names nothing (or
  // does not fit in 32 bits) drops it and the layer turns white.
  spSurface.reset();
  EXPECT_EQ(PixelText(RenderWhole(spLayer, 4, 4).Pixel(0, 0)), "7,1,0,255");
  EXPECT_TRUE(spLayer->PaintSurface(uint64_t{1} << 32 | uId));
  EXPECT_FALSE(spLayer->HasSurface());
  EXPECT_EQ(spLayer->GetSurfaceId(), 0u);
  EXPECT_EQ(PixelText(RenderWhole(spLayer, 4, 4).Pixel(0, 0)), "255,255,255,255");
}

TEST(SharedSurfaceLayerTest, SurfacesShownInTurnComeBackOnlyWhileTheyAreStillNamed) {
  auto spLayer = vl::CSharedSurfaceLayer::Create();
  spLayer->SetFrame(RectF(0, 0, 4, 4));
  // Two surfaces told apart by their top-left pixel: the row number of their last row.
  auto spFirst = MakeSurface(2, 2);
  auto spSecond = MakeSurface(3, 3);
  ASSERT_TRUE(spFirst && spSecond);
  const uint32_t uFirst = spFirst->GetId();
  for (int nTurn = 0; nTurn < 3; ++nTurn) {
    SCOPED_TRACE(nTurn);
    EXPECT_TRUE(spLayer->PaintSurface(uFirst));
    EXPECT_EQ(PixelText(RenderWhole(spLayer, 4, 4).Pixel(0, 0)), "7,1,0,255");
    EXPECT_TRUE(spLayer->PaintSurface(spSecond->GetId()));
    EXPECT_EQ(PixelText(RenderWhole(spLayer, 4, 4).Pixel(0, 0)), "7,2,0,255");
  }
  // Once its creator released it, an identifier shown before names nothing: the layer does
  // not show the pixels it kept, and turns white.
  spFirst.reset();
  EXPECT_TRUE(spLayer->PaintSurface(uFirst));
  EXPECT_FALSE(spLayer->HasSurface());
  EXPECT_EQ(PixelText(RenderWhole(spLayer, 4, 4).Pixel(0, 0)), "255,255,255,255");
  EXPECT_TRUE(spLayer->PaintSurface(spSecond->GetId()));
  EXPECT_EQ(PixelText(RenderWhole(spLayer, 4, 4).Pixel(0, 0)), "7,2,0,255");
}

TEST(TextLayerTest, DrawsCentredWrappedTextInItsColour) {
  auto spText = vl::CTextLayer::Create();
  spText->SetFrame(RectF(0, 0, 60, 16));
  spText->SetFontSize(16);  // glyph cells of 12 x 16 pixels
  spText->SetBackgroundColor(vl::kWhite);
  spText->SetForegroundColor(vl::kBlack);
  spText->SetAlignment(vl::TextAlignment::kCenter);
  spText->SetString("Hi");
  const vl::CImage image = RenderWhole(spText, 60, 16);
  int nLeft = 60, nRight = -1, nDark = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 60; ++x) {
      const uint8_t* p = image.Pixel(x, y);
      if (p[0] == 0 && p[3] == 255) {
        ++nDark;
        nLeft = std::min(nLeft, x);
        nRight = std::max(nRight, x);
      } else {
        ASSERT_EQ(PixelText(p), "255,255,255,255");
      }
    }
  }
  EXPECT_GT(nDark, 20);
  // Two cells of 12 in 60 start at 18; 'H' fills its first column, 'i' ends inside its cell.
  EXPECT_EQ(nLeft, 18);
  EXPECT_LT(nRight, 42);

  spText->SetWrapped(true);
  spText->SetString("Loading game.  Please wait...");
  for (const std::string& strLine : spText->LayoutLines()) EXPECT_LE(strLine.size(), 5u) << strLine;
  spText->SetString("caf\xc3\xa9 \xff");  // what the font lacks, and broken UTF-8, show as '?'
  EXPECT_EQ(spText->GetString(), "caf? ?");
}

TEST(ModuleLayerTest, ShowsWhatTheModuleDrewAndReportsItsArea) {
  auto spRoot = vl::CLayer::Create();
  spRoot->SetFrame(RectF(0, 0, 20, 20));
  auto spModule = vl::CModuleLayer::Create();
  spModule->SetFrame(RectF(5, 5, 10, 10));
  spRoot->AddSublayer(spModule);
  auto spRenderer = vl::CRenderer::Create();
  spRenderer->SetLayer(spRoot);
  spRenderer->SetBounds(RectF(0, 0, 20, 20));
  spRenderer->BeginFrame(0);
  spRenderer->EndFrame();

  VXLayer* pLayer = spModule->GetVXLayer();
  ASSERT_EQ(pLayer->uStructSize, sizeof(VXLayer));
  VXLayerPixels pixels{};
  ASSERT_EQ(pLayer->VXLayer_LockPixels(pLayer, &pixels), 1);
  ASSERT_EQ(pixels.nWidth, 10);
  ASSERT_EQ(pixels.nHeight, 10);
  // Row 1, columns 2 and 3: green, in the module's BGRA.
  auto* pRow = static_cast<uint8_t*>(pixels.pvBase) + pixels.nBytesPerRow;
  for (int x = 2; x < 4; ++x) std::memcpy(pRow + x * 4, "\x00\xff\x00\xff", 4);
  const VXRect dirty{2, 1, 2, 1};
  pLayer->VXLayer_UnlockPixels(pLayer, &dirty);
  pLayer->VXLayer_UnlockPixels(pLayer, nullptr);  // a stray unlock is ignored

  vl::CImage image;
  image.Resize(20, 20);
  spRenderer->BeginFrame(0);
  EXPECT_EQ(spRenderer->UpdateBounds(), RectF(7, 6, 2, 1));
  spRenderer->AddUpdateRect(RectF(0, 0, 20, 20));
  spRenderer->Render(image.Target());
  spRenderer->EndFrame();
  EXPECT_EQ(PixelText(image.Pixel(7, 6)), "0,255,0,255");
  EXPECT_EQ(PixelText(image.Pixel(9, 6)), "0,0,0,0");
}

}  // namespace

namespace {

// Taken away from the module, the layer refuses the module's locks; a lock the module holds
// as it is taken away is waited for, so the module finishes drawing into pixels still there.
TEST(ModuleLayerTest, ALayerTakenAwayFromTheModuleRefusesItsLocksOnceTheHeldOneIsUnlocked) {
  auto spModule = vl::CModuleLayer::Create();
  spModule->SetFrame(RectF(0, 0, 4, 4));
  VXLayer* pLayer = spModule->GetVXLayer();
  std::promise<void> locked;
  std::promise<void> detaching;
  std::atomic<bool> bUnlocked{false};
  std::thread module([&] {
    VXLayerPixels pixels{};
    const bool bLocked = pLayer->VXLayer_LockPixels(pLayer, &pixels) == 1;
    EXPECT_TRUE(bLocked);
    locked.set_value();
    if (!bLocked) return;
    detaching.get_future().wait();
    std::memset(pixels.pvBase, 0xff, static_cast<size_t>(pixels.nBytesPerRow) * static_cast<size_t>(pixels.nHeight));
    bUnlocked = true;
    pLayer->VXLayer_UnlockPixels(pLayer, nullptr);
  });
  locked.get_future().wait();
  detaching.set_value();
  spModule->DetachFromModule();
  EXPECT_TRUE(bUnlocked.load());
  module.join();

  VXLayerPixels pixels{};
  EXPECT_EQ(pLayer->VXLayer_LockPixels(pLayer, &pixels), 0);
  EXPECT_EQ(pixels.pvBase, nullptr);
  // What the module drew before is still shown.
  vl::CImage image = RenderWhole(spModule, 4, 4);
  EXPECT_EQ(PixelText(image.Pixel(3, 3)), "255,255,255,255");
}

}  // namespace
