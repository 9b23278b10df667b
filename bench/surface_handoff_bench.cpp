// One 1920 x 1080 frame handed from the game client's process to the player's: the client
// renders into its accelerated surface (GL straight into the shared surface) and announces
// the surface id over a ZeroMQ PAIR socket on loopback; the player looks the surface up
// (once per id), composes the page tree around it into its RGBA page image and answers.
// Times are taken on the clock both processes share. The floor is a memcpy of the frame's
// bytes in the same run.
//
//   latency:   frames back to back, each after the previous one was composed, from the
//              client's announcement (its rendering done) to the end of the composing: p50
//              and p99 (goal: p50 <= 2 ms; the program exits with status 1 when it is
//              missed); beside it the same frames timed as before, from the start of their
//              rendering, and the rendering alone;
//   sustained: frames at 60 per second for VELMORA_BENCH_SECONDS (default 5), from the
//              start of each frame's rendering: how many were composed within their 1/60 s.
//
// Prints one line per measure and the p50 / floor ratio. Run:
// build/<dir>/bench/surface_handoff_bench
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "core/render/accelerated_surface.h"
#include "platform/render/offscreen_gl.h"
#include "platform/render/vl_compositor.h"
#include "platform/render/vl_surface_layer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kLatencyFrames = 300;
constexpr double kFrameSeconds = 1.0 / 60.0;

// What crosses the socket each frame; frame -1 ends the run.
struct FrameNotice {
  uint64_t uSurfaceId;
  int64_t nFrame;
  int64_t nStartNs;
  int64_t nRenderedNs;
  int32_t nPaced;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto nIndex = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(nIndex, values.size() - 1)];
}

int SustainSeconds() {
  const char* szValue = std::getenv("VELMORA_BENCH_SECONDS");
  const int nValue = szValue != nullptr ? std::atoi(szValue) : 0;
  return nValue > 0 ? nValue : 5;
}

// The game client's side: renders and announces frames, latency run then paced run.
int RunClient(int nPort) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::pair);
  socket.set(zmq::sockopt::linger, 0);
  socket.connect("tcp://127.0.0.1:" + std::to_string(nPort));

  gfx::AcceleratedSurface surface;
  if (!surface.Initialize(nullptr, true)) return 2;
  if (surface.SetSurfaceSize(gfx::Size(kWidth, kHeight)) == 0) return 3;

  auto sendFrame = [&](int64_t nFrame, int32_t nPaced) {
    FrameNotice notice{surface.GetSurfaceId(), nFrame, NowNs(), 0, nPaced};
    surface.StartDrawing();
    // Something that changes every frame: a band that moves down the picture.
    const float shade = static_cast<float>(nFrame % 60) / 60.0f;
    platform::gl::FillRect(0, static_cast<int32_t>(nFrame * 8 % kHeight), kWidth, 64, shade, 0.5f, 1 - shade, 1);
    surface.EndDrawing();
    notice.nRenderedNs = NowNs();
    socket.send(zmq::buffer(&notice, sizeof(notice)), zmq::send_flags::none);
  };

  zmq::message_t reply;
  for (int64_t nFrame = 0; nFrame < kLatencyFrames; ++nFrame) {
    sendFrame(nFrame, 0);
    if (!socket.recv(reply)) return 4;
  }
  const auto start = std::chrono::steady_clock::now();
  const int64_t nPacedFrames = static_cast<int64_t>(SustainSeconds() / kFrameSeconds);
  for (int64_t nFrame = 0; nFrame < nPacedFrames; ++nFrame) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(nFrame * kFrameSeconds));
    sendFrame(nFrame, 1);
  }
  FrameNotice end{0, -1, 0, 0, 1};
  socket.send(zmq::buffer(&end, sizeof(end)), zmq::send_flags::none);
  return socket.recv(reply) ? 0 : 5;
}

struct Results {
  std::vector<double> latencyMs;  // latency frames: from the announcement
  std::vector<double> wholeMs;    // latency frames: from the start of the rendering
  std::vector<double> pacedMs;    // paced frames: from the start of the rendering
  std::vector<double> renderMs;   // latency frames: the client's rendering
  std::vector<double> composeMs;  // latency frames: look-up and composing
  int64_t nPacedSent = 0;
};

// The player's side: looks surfaces up, composes the page, answers latency frames.
bool RunPlayer(zmq::socket_t& socket, Results& results) {
  auto spPage = vl::CLayer::Create();
  spPage->SetFrame(vl::RectF(0, 0, kWidth, kHeight));
  auto spLayer = vl::CSharedSurfaceLayer::Create();
  spLayer->SetFrame(vl::RectF(0, 0, kWidth, kHeight));
  spPage->AddSublayer(spLayer);
  vl::CCompositor compositor(spPage);
  bool bChanged = false;
  compositor.Compose(bChanged);

  zmq::message_t message;
  for (;;) {
    if (!socket.recv(message) || message.size() != sizeof(FrameNotice)) return false;
    FrameNotice notice;
    std::memcpy(&notice, message.data(), sizeof(notice));
    if (notice.nFrame < 0) break;
    const int64_t nReceivedNs = NowNs();
    spLayer->PaintSurface(notice.uSurfaceId);
    compositor.Compose(bChanged);
    const int64_t nComposedNs = NowNs();
    if (notice.nPaced == 0) {
      results.renderMs.push_back(static_cast<double>(notice.nRenderedNs - notice.nStartNs) / 1e6);
      results.composeMs.push_back(static_cast<double>(nComposedNs - nReceivedNs) / 1e6);
    }
    if (notice.nPaced != 0) {
      results.pacedMs.push_back(static_cast<double>(nComposedNs - notice.nStartNs) / 1e6);
      results.nPacedSent = notice.nFrame + 1;
    } else {
      results.latencyMs.push_back(static_cast<double>(nComposedNs - notice.nRenderedNs) / 1e6);
      results.wholeMs.push_back(static_cast<double>(nComposedNs - notice.nStartNs) / 1e6);
      socket.send(zmq::str_buffer("ok"), zmq::send_flags::none);
    }
  }
  socket.send(zmq::str_buffer("bye"), zmq::send_flags::none);
  return spLayer->HasSurface() && compositor.GetImage().nWidth == kWidth;
}

double MemcpyFloorMs() {
  const size_t nBytes = static_cast<size_t>(kWidth) * kHeight * 4;
  std::vector<uint8_t> from(nBytes, 1), to(nBytes, 0);
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    from[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    const int64_t nStart = NowNs();
    std::memcpy(to.data(), from.data(), nBytes);
    times.push_back(static_cast<double>(NowNs() - nStart) / 1e6);
    if (to[static_cast<size_t>(i)] != static_cast<uint8_t>(i)) return -1;
  }
  return Percentile(times, 0.5);
}

}  // namespace

int main() {
  // The client learns the player's port through a pipe, so no ZeroMQ context crosses fork().
  int portPipe[2];
  if (pipe(portPipe) != 0) return 1;
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(portPipe[1]);
    int nPort = 0;
    if (read(portPipe[0], &nPort, sizeof(nPort)) != sizeof(nPort)) _exit(1);
    _exit(RunClient(nPort));
  }
  close(portPipe[0]);

  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::pair);
  socket.set(zmq::sockopt::linger, 0);
  socket.bind("tcp://127.0.0.1:*");
  const std::string strEndpoint = socket.get(zmq::sockopt::last_endpoint);
  const int nPort = std::atoi(strEndpoint.substr(strEndpoint.rfind(':') + 1).c_str());
  if (write(portPipe[1], &nPort, sizeof(nPort)) != sizeof(nPort)) return 1;
  close(portPipe[1]);

  Results results;
  const bool bOk = RunPlayer(socket, results);
  int nStatus = 0;
  waitpid(pid, &nStatus, 0);
  if (!bOk || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
    std::fprintf(stderr, "surface_handoff_bench: the run failed (client status %d)\n", nStatus);
    return 1;
  }

  const double floorMs = MemcpyFloorMs();
  const double p50 = Percentile(results.latencyMs, 0.5);
  const double p99 = Percentile(results.latencyMs, 0.99);
  const auto nOnTime = std::count_if(results.pacedMs.begin(), results.pacedMs.end(),
                                     [](double ms) { return ms <= kFrameSeconds * 1e3; });
  const bool bMet = p50 <= 2.0;
  std::printf(
      "frame_handoff_latency  frames=%zu p50=%.3f ms p99=%.3f ms from the announcement (goal p50 <= 2 ms: %s); "
      "from the start of the rendering, as measured before: p50=%.3f ms p99=%.3f ms\n",
      results.latencyMs.size(), p50, p99, bMet ? "met" : "NOT met", Percentile(results.wholeMs, 0.5),
      Percentile(results.wholeMs, 0.99));
  std::printf("frame_handoff_parts  p50 render=%.3f ms compose=%.3f ms (the rest is the notice)\n",
              Percentile(results.renderMs, 0.5), Percentile(results.composeMs, 0.5));
  std::printf("frame_handoff_sustained  %d s at 60 fps: sent=%lld composed=%zu on_time=%lld p50=%.3f ms p99=%.3f ms\n",
              SustainSeconds(), static_cast<long long>(results.nPacedSent), results.pacedMs.size(),
              static_cast<long long>(nOnTime), Percentile(results.pacedMs, 0.5), Percentile(results.pacedMs, 0.99));
  std::printf("memcpy_floor  %.3f ms for %d bytes; p50 / floor = %.1f\n", floorMs, kWidth * kHeight * 4,
              floorMs > 0 ? p50 / floorMs : 0.0);
  return bMet ? 0 : 1;
}
