// Frames through the whole game road, at 1280 x 720 and 1920 x 1080: a game module drawing
// frames one after another into shared surfaces of its own -> the release game client, which
// announces each surface to the page -> the plug-in's game page in the page host's code, whose
// window this program composites back to back, as a display that shows every frame it can:
// the page draws into the window's pixels and the display reads them there (no copy).
//
// Each frame carries its number and the time the module announced it (the moment it called
// the frame-rendered callback, on the steady clock all processes share), read back from the
// top-left pixels of the window. For each size and pace:
//   shown_fps:  distinct frames the composites showed per second;
//   module_fps: frames the module drew per second (the difference is frames a later one
//               replaced before a composite came round);
//   latency:    p50 / p99 from the module's announcement to the end of the first composite
//               showing the frame: the game client's send, the page's receipt and surface
//               look-up, the wait for the next composite and the composite itself;
//   compose:    p50 of one composite that showed a new frame.
// Goal: latency p50 <= 2 ms at 1920 x 1080, at either pace; the program exits with status 1
// when it is missed.
// Beside each headline, the same measure taken the way it was before the display read the
// window's pixels in place (the 2.9 ms of earlier reports): each composite copied out of the
// window into an RGBA image (CPageHost::ComposeWindow), the frame read from the copy and
// its time taken after the copy. The difference between the two is the copy a display that
// cannot read the window's pixels would make.
// A composite that finds no new frame is followed by a 50 us pause before the next one, as a
// display that polls rather than one that holds the page's layers all the time.
// Paces: "full" (the module draws as fast as it can) and "60" (at 60 frames a second, a
// game's pace). VELMORA_BENCH_SECONDS sets each measure (default 5). Uses the librarian's
// port 11112: run it under `flock /tmp/velmora_port_11112.lock` on a shared machine.
// Run: build/<dir>/bench/game_frames_bench
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/game_road.h"
#include "platform/render/vl_image.h"
#include "tests/support/test_modules/frame_stamp.h"

namespace {

using velmora_bench::CGameRoad;

constexpr auto kLookAgain = std::chrono::microseconds(50);

struct Size {
  int nWidth;
  int nHeight;
};

// How the display reads a composite: in the window's pixels, or copied out of the window.
enum class Reading { kInPlace, kCopiedOut };

// What one measure found.
struct Figures {
  double dShownFps = 0;
  double dModuleFps = 0;
  double dLatencyP50 = 0;
  double dLatencyP99 = 0;
  double dComposeP50 = 0;
  size_t nShown = 0;
  size_t nComposites = 0;
  size_t nUnstamped = 0;
};

// The stamp of the first pixels of an RGBA image's top row.
bool ReadStampOfImage(const vl::CImage& image, uint64_t& uFrame, uint64_t& uTimeNs) {
  if (image.nWidth < velmora_test::kFrameStampPixels || image.nHeight < 1) return false;
  uint8_t aBGRA[4 * velmora_test::kFrameStampPixels];
  const uint8_t* pRGBA = image.Pixel(0, 0);
  for (int i = 0; i < velmora_test::kFrameStampPixels; ++i) {
    aBGRA[4 * i] = pRGBA[4 * i + 2];
    aBGRA[4 * i + 1] = pRGBA[4 * i + 1];
    aBGRA[4 * i + 2] = pRGBA[4 * i];
    aBGRA[4 * i + 3] = pRGBA[4 * i + 3];
  }
  return velmora_test::ReadFrameStamp(aBGRA, uFrame, uTimeNs);
}

// Composites the page for the time and reports what it showed; nothing on a failure.
std::optional<Figures> MeasureFrames(CGameRoad& road, Reading eReading, const Size& size, int nSeconds) {
  CPageHost& host = road.Host();
  std::string strError;
  // What the display reads of the window's pixels as it shows them: their width and the
  // stamp of the top-left ones.
  int64_t nAfterNs = 0;
  int32_t nShownWidth = 0;
  bool bStamped = false;
  uint64_t uFrame = 0;
  uint64_t uAnnouncedNs = 0;
  const auto fnShow = [&](const vl::PixelTarget& rPixels) {
    nAfterNs = velmora_bench::SteadyNowNs();
    nShownWidth = rPixels.nWidth;
    bStamped = velmora_test::ReadFrameStamp(rPixels.Row(0), uFrame, uAnnouncedNs);
  };
  vl::CImage image;
  const auto fnLook = [&] {
    if (eReading == Reading::kInPlace) return host.ShowWindow(road.PageId(), fnShow, strError);
    if (!host.ComposeWindow(road.PageId(), image, strError)) return false;
    nAfterNs = velmora_bench::SteadyNowNs();
    nShownWidth = image.nWidth;
    bStamped = ReadStampOfImage(image, uFrame, uAnnouncedNs);
    return true;
  };
  // Let frames of the new size take over before measuring.
  const auto tpWarm = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < tpWarm) {
    host.RunFor(std::chrono::milliseconds(0));
    if (!fnLook()) {
      road.Fail(strError);
      return std::nullopt;
    }
  }
  std::vector<double> latencyMs;
  std::vector<double> composeMs;
  uint64_t uLastFrame = 0;
  uint64_t uFirstFrame = 0;
  int64_t nFirstNs = 0;
  int64_t nLastNs = 0;
  Figures figures;
  const int64_t nStartNs = velmora_bench::SteadyNowNs();
  const int64_t nEndNs = nStartNs + static_cast<int64_t>(nSeconds) * 1000000000;
  while (velmora_bench::SteadyNowNs() < nEndNs) {
    host.RunFor(std::chrono::milliseconds(0));
    const int64_t nBeforeNs = velmora_bench::SteadyNowNs();
    if (!fnLook()) {
      road.Fail(strError);
      return std::nullopt;
    }
    ++figures.nComposites;
    // The module's frames at another size than the window's are not this measure's, and a
    // stamp from the future or from before the warm-up can only be a torn one.
    const bool bValid = nShownWidth == size.nWidth && bStamped && static_cast<int64_t>(uAnnouncedNs) <= nAfterNs &&
                        static_cast<int64_t>(uAnnouncedNs) >= nStartNs - 2000000000;
    if (!bValid) ++figures.nUnstamped;
    if (!bValid || uFrame <= uLastFrame) {
      // Nothing new: the display looks again a moment later, leaving the page's layers to
      // the thread that paints the next frame into them.
      std::this_thread::sleep_for(kLookAgain);
      continue;
    }
    composeMs.push_back(static_cast<double>(nAfterNs - nBeforeNs) / 1e6);
    if (uFirstFrame == 0) {
      uFirstFrame = uFrame;
      nFirstNs = static_cast<int64_t>(uAnnouncedNs);
    }
    uLastFrame = uFrame;
    nLastNs = static_cast<int64_t>(uAnnouncedNs);
    ++figures.nShown;
    latencyMs.push_back(static_cast<double>(nAfterNs - static_cast<int64_t>(uAnnouncedNs)) / 1e6);
  }
  const double dSeconds = static_cast<double>(velmora_bench::SteadyNowNs() - nStartNs) / 1e9;
  const double dModuleSeconds = static_cast<double>(nLastNs - nFirstNs) / 1e9;
  if (figures.nShown == 0) {
    road.Fail("no frame was shown");
    return std::nullopt;
  }
  figures.dShownFps = static_cast<double>(figures.nShown) / dSeconds;
  figures.dModuleFps = dModuleSeconds > 0 ? static_cast<double>(uLastFrame - uFirstFrame) / dModuleSeconds : 0.0;
  figures.dLatencyP50 = velmora_bench::Percentile(latencyMs, 0.5);
  figures.dLatencyP99 = velmora_bench::Percentile(latencyMs, 0.99);
  figures.dComposeP50 = velmora_bench::Percentile(composeMs, 0.5);
  return figures;
}

// Measures the page at the size both ways and prints the headline with the old way's figure
// beside it; false on a failure or a missed goal.
bool MeasureSize(CGameRoad& road, const char* szPace, const Size& size, int nSeconds) {
  const std::optional<Figures> headline = MeasureFrames(road, Reading::kInPlace, size, nSeconds);
  if (!headline) return false;
  const std::optional<Figures> copied = MeasureFrames(road, Reading::kCopiedOut, size, nSeconds);
  if (!copied) return false;
  // The goal is set for the largest size.
  const bool bGoal = size.nHeight >= 1080;
  const bool bMet = headline->dLatencyP50 <= 2.0;
  std::printf(
      "road_frames %dx%d pace=%s: shown_fps=%.1f module_fps=%.1f latency p50=%.2f ms p99=%.2f ms "
      "compose p50=%.2f ms (shown=%zu composites=%zu unstamped=%zu)%s\n",
      size.nWidth, size.nHeight, szPace, headline->dShownFps, headline->dModuleFps, headline->dLatencyP50,
      headline->dLatencyP99, headline->dComposeP50, headline->nShown, headline->nComposites, headline->nUnstamped,
      !bGoal ? ""
      : bMet ? " goal p50 <= 2 ms: met"
             : " goal p50 <= 2 ms: NOT met");
  std::printf(
      "  the old way (the window copied out, timed after the copy): shown_fps=%.1f latency p50=%.2f ms p99=%.2f ms "
      "compose p50=%.2f ms (shown=%zu composites=%zu unstamped=%zu)\n",
      copied->dShownFps, copied->dLatencyP50, copied->dLatencyP99, copied->dComposeP50, copied->nShown,
      copied->nComposites, copied->nUnstamped);
  std::fflush(stdout);
  return !bGoal || bMet;
}

}  // namespace

int main() {
  const int nSeconds = velmora_bench::EnvNumber("VELMORA_BENCH_SECONDS", 5);
  const Size arrSizes[] = {{1280, 720}, {1920, 1080}};
  struct Pace {
    const char* szName;
    const char* szSettings;
  };
  const Pace arrPaces[] = {{"full", "frame=stream;paint=3366cc"}, {"60", "frame=stream;stream_fps=60;paint=3366cc"}};
  CGameRoad road;
  if (!road.Open()) return 1;
  bool bOk = true;
  int nPage = 0;
  for (const Pace& pace : arrPaces) {
    if (!road.OpenPage(arrSizes[0].nWidth, arrSizes[0].nHeight, pace.szSettings,
                       "frames" + std::to_string(++nPage) + ".journal")) {
      bOk = false;
      break;
    }
    for (const Size& size : arrSizes) {
      if (size.nWidth != arrSizes[0].nWidth) road.Host().ResizeWindow(road.PageId(), size.nWidth, size.nHeight);
      bOk = MeasureSize(road, pace.szName, size, nSeconds) && bOk;
    }
    road.ClosePage();
  }
  road.Close();
  return bOk ? 0 : 1;
}
