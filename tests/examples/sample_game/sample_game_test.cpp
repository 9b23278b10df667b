// The sample game run by the pocket in process, as the game client runs it: it starts, its
// frames move, a key press changes the ball's colour, and it stops leaving no surface
// behind; both frame paths (its own shared surfaces, the host's layer) are played. Also the
// sample product that carries it, as the content builder publishes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/pocket/pocket.h"
#include "platform/render/include/velmora_render_parent.h"
#include "platform/render/include/velmora_surface.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The game's background colour as the pixels hold it (blue, green, red, alpha).
constexpr uint32_t kBackground = 0xff182030u;

// One frame as the picture shows it, top row first, one 32-bit BGRA value per pixel.
struct Frame {
  int32_t nWidth = 0;
  int32_t nHeight = 0;
  std::vector<uint32_t> vecPixels;
};

// Where the ball is and what colour it has: the middle of the pixels that are not the
// background, and how many of each colour there are.
struct Ball {
  double dX = -1;
  double dY = -1;
  size_t nPixels = 0;
  uint32_t uColour = 0;
};

Ball FindBall(const Frame& frame) {
  Ball ball;
  std::map<uint32_t, size_t> mapColours;
  double dSumX = 0;
  double dSumY = 0;
  for (int32_t y = 0; y < frame.nHeight; ++y)
    for (int32_t x = 0; x < frame.nWidth; ++x) {
      const uint32_t uPixel = frame.vecPixels[static_cast<size_t>(y) * frame.nWidth + x];
      if (uPixel == kBackground) continue;
      ++mapColours[uPixel];
      dSumX += x;
      dSumY += y;
      ++ball.nPixels;
    }
  if (ball.nPixels == 0) return ball;
  ball.dX = dSumX / ball.nPixels;
  ball.dY = dSumY / ball.nPixels;
  for (const auto& [uColour, nCount] : mapColours)
    if (nCount > mapColours[ball.uColour]) ball.uColour = uColour;
  return ball;
}

bool WaitFor(const std::function<bool()>& fnDone, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto timeEnd = Clock::now() + limit;
  while (!fnDone()) {
    if (Clock::now() > timeEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The frame-rendered side of a game client: remembers the surfaces announced.
struct FrameSink {
  std::atomic<uint32_t> uLastId{0};
  std::atomic<int> nFrames{0};
  std::mutex mutex;
  std::vector<uint32_t> vecIds;  // every distinct surface announced, guarded by mutex

  static void OnFrameRendered(void* pvUser, void* pvFrameValue) {
    auto* pSink = static_cast<FrameSink*>(pvUser);
    const auto uId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvFrameValue));
    {
      std::lock_guard<std::mutex> lock(pSink->mutex);
      if (std::find(pSink->vecIds.begin(), pSink->vecIds.end(), uId) == pSink->vecIds.end())
        pSink->vecIds.push_back(uId);
    }
    pSink->uLastId = uId;
    ++pSink->nFrames;
  }

  // The last announced frame, read as the player reads it: looked up by identifier.
  bool ReadLast(Frame& rFrame) {
    const int nBefore = nFrames;
    if (!WaitFor([&] { return nFrames > nBefore; })) return false;
    VXSurface* pSurface = VXSurfaceLookup(uLastId);
    if (pSurface == nullptr) return false;
    rFrame.nWidth = VXSurfaceGetWidth(pSurface);
    rFrame.nHeight = VXSurfaceGetHeight(pSurface);
    rFrame.vecPixels.resize(static_cast<size_t>(rFrame.nWidth) * rFrame.nHeight);
    const auto* pBase = static_cast<const uint8_t*>(VXSurfaceGetBaseAddress(pSurface));
    // Row 0 of a surface is the bottom of the picture.
    for (int32_t y = 0; y < rFrame.nHeight; ++y)
      std::memcpy(&rFrame.vecPixels[static_cast<size_t>(y) * rFrame.nWidth],
                  pBase + VXSurfaceGetBytesPerRow(pSurface) * (rFrame.nHeight - 1 - y),
                  static_cast<size_t>(rFrame.nWidth) * 4);
    VXSurfaceRelease(pSurface);
    return true;
  }
};

// A layer render parent of our own: a pixel buffer the game locks, draws and unlocks.
struct TestLayer {
  VXLayer vxLayer{sizeof(VXLayer), VXLAYER_VERSION, nullptr, &Lock, &Unlock};
  std::mutex mutex;
  int32_t nWidth;
  int32_t nHeight;
  std::vector<uint32_t> vecPixels;  // guarded by mutex, top row first
  std::atomic<int> nUnlocks{0};

  TestLayer(int32_t nW, int32_t nH) : nWidth(nW), nHeight(nH), vecPixels(static_cast<size_t>(nW) * nH, 0) {
    vxLayer.pvHost = this;
  }

  static int32_t Lock(VXLayer* pLayer, VXLayerPixels* pPixels) {
    auto* pSelf = static_cast<TestLayer*>(pLayer->pvHost);
    pSelf->mutex.lock();
    *pPixels = VXLayerPixels{pSelf->vecPixels.data(), pSelf->nWidth, pSelf->nHeight, pSelf->nWidth * 4, 0};
    return 1;
  }
  static void Unlock(VXLayer* pLayer, const VXRect*) {
    auto* pSelf = static_cast<TestLayer*>(pLayer->pvHost);
    pSelf->mutex.unlock();
    ++pSelf->nUnlocks;
  }

  bool ReadNext(Frame& rFrame) {
    const int nBefore = nUnlocks;
    if (!WaitFor([&] { return nUnlocks > nBefore; })) return false;
    std::lock_guard<std::mutex> lock(mutex);
    rFrame = Frame{nWidth, nHeight, vecPixels};
    return true;
  }
};

class SampleGameTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    m_spQueue = CVelmoraOperationQueue::Create();
    InstallModuleFile(VELMORA_SAMPLE_GAME_MODULE);
    m_spPocket = CPocket::Create(m_spQueue, MakeDesc(true, true));
    ASSERT_TRUE(m_spPocket);
    ASSERT_TRUE(m_spPocket->StartServer());
    ASSERT_TRUE(m_spPocket->WaitOnStartServer());
  }
  void TearDown() override {
    if (m_spPocket) {
      EXPECT_TRUE(m_spPocket->StopAll(true));
    }
    m_spPocket.reset();
  }

  bool PressKey() {
    ExtInputKey key{38, 'a', 0};
    return m_spPocket->HandleInputEvent(INPUT_KEY_PRESS, &key);
  }

  // Reads frames until the ball has moved away from where it was, or gives up.
  static bool SeesTheBallMove(const std::function<bool(Frame&)>& fnRead, const Ball& from) {
    for (int i = 0; i < 200; ++i) {
      Frame frame;
      if (!fnRead(frame)) return false;
      const Ball ball = FindBall(frame);
      if (ball.nPixels > 0 && (std::abs(ball.dX - from.dX) > 2 || std::abs(ball.dY - from.dY) > 2)) return true;
    }
    return false;
  }
  static bool SeesTheColourChange(const std::function<bool(Frame&)>& fnRead, uint32_t uFrom) {
    for (int i = 0; i < 200; ++i) {
      Frame frame;
      if (!fnRead(frame)) return false;
      const Ball ball = FindBall(frame);
      if (ball.nPixels > 0 && ball.uColour != uFrom) return true;
    }
    return false;
  }

  CVelmoraOperationQueuePtr m_spQueue;
  CPocketPtr m_spPocket;
};

TEST_F(SampleGameTest, PlaysOnSharedSurfacesAndAnswersKeys) {
  ParentWindowData parent{PARENT_WINDOW_IOSURFACE, nullptr};
  ASSERT_TRUE(m_spPocket->StartClient("u1", ExtClientResolution{320, 240, false, 0}, &parent));
  ASSERT_TRUE(m_spPocket->WaitOnStartClient());
  EXPECT_EQ(EXT_RUN_STATUS_RUNNING, m_spPocket->GetClientStatus());
  EXPECT_TRUE(m_spPocket->DoClientsSupportOnFrameRendered());
  FrameSink sink;
  ASSERT_TRUE(m_spPocket->SetFrameRenderedCallback(&FrameSink::OnFrameRendered, &sink));
  const auto fnRead = [&](Frame& rFrame) { return sink.ReadLast(rFrame); };

  Frame first;
  ASSERT_TRUE(sink.ReadLast(first));
  EXPECT_EQ(320, first.nWidth);
  EXPECT_EQ(240, first.nHeight);
  const Ball ball = FindBall(first);
  // A round ball of a fifth of the height across, on the background.
  EXPECT_GT(ball.nPixels, 1000u);
  EXPECT_LT(ball.nPixels, 2000u);
  EXPECT_TRUE(SeesTheBallMove(fnRead, ball));

  ASSERT_TRUE(PressKey());
  EXPECT_TRUE(SeesTheColourChange(fnRead, ball.uColour));
  // Other input is taken and changes nothing.
  ExtInputMouseMove move{5, 5};
  EXPECT_TRUE(m_spPocket->HandleInputEvent(INPUT_MOUSE_MOVE, &move));

  // A new window size gives frames of that size.
  void* pvResize = m_spPocket->SetClientResolution(ExtClientResolution{200, 100, false, 0});
  ASSERT_NE(nullptr, pvResize);
  EXPECT_TRUE(m_spPocket->WaitOnVXOperation(pvResize));
  EXPECT_TRUE(WaitFor([&] {
    Frame frame;
    return sink.ReadLast(frame) && frame.nWidth == 200 && frame.nHeight == 100;
  }));

  // Stopped, the game draws no more and leaves no surface to be found.
  EXPECT_TRUE(m_spPocket->StopAll(true));
  EXPECT_EQ(EXT_RUN_STATUS_STOPPED, m_spPocket->GetClientStatus());
  const int nFrames = sink.nFrames;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(nFrames, sink.nFrames);
  std::lock_guard<std::mutex> lock(sink.mutex);
  EXPECT_GE(sink.vecIds.size(), 2u);
  for (uint32_t uId : sink.vecIds) EXPECT_EQ(nullptr, VXSurfaceLookup(uId)) << uId;
}

TEST_F(SampleGameTest, PlaysInTheHostsLayer) {
  TestLayer layer(160, 120);
  ParentWindowData parent{PARENT_WINDOW_CORE_ANIMATION, &layer.vxLayer};
  ASSERT_TRUE(m_spPocket->StartClient("u1", ExtClientResolution{160, 120, false, 0}, &parent));
  ASSERT_TRUE(m_spPocket->WaitOnStartClient());
  const auto fnRead = [&](Frame& rFrame) { return layer.ReadNext(rFrame); };
  Frame first;
  ASSERT_TRUE(layer.ReadNext(first));
  const Ball ball = FindBall(first);
  EXPECT_GT(ball.nPixels, 200u);
  EXPECT_TRUE(SeesTheBallMove(fnRead, ball));
  ASSERT_TRUE(PressKey());
  EXPECT_TRUE(SeesTheColourChange(fnRead, ball.uColour));
  EXPECT_TRUE(m_spPocket->StopAll(true));
  const int nUnlocks = layer.nUnlocks;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(nUnlocks, layer.nUnlocks);
}

TEST_F(SampleGameTest, RefusesARenderParentItCannotDrawInto) {
  ParentWindowData unknown{7, nullptr};
  EXPECT_FALSE(m_spPocket->StartClient("u1", ExtClientResolution{160, 120, false, 0}, &unknown));
  ParentWindowData noLayer{PARENT_WINDOW_CORE_ANIMATION, nullptr};
  EXPECT_FALSE(m_spPocket->StartClient("u1", ExtClientResolution{160, 120, false, 0}, &noLayer));
}

// The content builder publishes the sample product with the game in a "Bin" layer that the
// playable uses, and the release names the module.
TEST(SampleGameProductTest, PublishedProductNamesTheModule) {
  velmora_test::TempDir dir;
  ASSERT_TRUE(fs::exists(fs::path(VELMORA_SAMPLE_GAME_PRODUCT_DIR) / "Bin" / "sample_game.so"));
  velmora_test::TestWarehouse warehouse(dir.path());
  const nlohmann::json result =
      warehouse.Build(VELMORA_SAMPLE_GAME_PRODUCT_DIR, "Velmora Sample", "1.0", "Sample Game", "", "sample_game.so");
  ASSERT_TRUE(result.is_object()) << result.dump();
  const fs::path pathRelease = warehouse.WarehouseDir() / "release" / "Velmora Sample" / "1.0.xml";
  const CProductPtr spProduct = CProduct::CreateFromFile(CBWString(pathRelease.string()));
  ASSERT_TRUE(spProduct && spProduct->LoadProduct(0));
  ASSERT_EQ(1u, spProduct->GetReleases().size());
  const CReleasePtr& spRelease = spProduct->GetReleases()[0];
  EXPECT_EQ(CBWString("sample_game.so"), spRelease->GetExtension());
  ASSERT_EQ(1u, spRelease->GetPlayables().size());
  std::vector<std::string> vecLayers;
  for (const CNamedLayerPtr& spLayer : spRelease->GetPlayables()[0]->GetLayers())
    vecLayers.emplace_back(spLayer->GetName().c_str());
  EXPECT_EQ((std::vector<std::string>{"Base", "Bin", "Levels"}), vecLayers);
}

}  // namespace
