// The sample game: a ball that bounces round the window on a dark field and takes the next
// colour of a small palette at every key press. It is a game module of interface 2 (see
// core/extension/velmora_module_api.h) and shows the least a module needs to run under the
// game client: a client that starts, draws frames on a thread of its own, follows window
// size changes, answers input and stops; a server that only reports that it runs.
//
// Frames: with a render parent of kind 5 the game draws into two shared surfaces of its own
// in turn (velmora_surface.h) and hands the identifier of each finished one to the
// frame-rendered callback, so the reader never sees the surface being drawn; with kind 3 it
// draws into the host's layer (velmora_render_parent.h). The ball's place is a function of
// the time since the client started, so frames move at the same speed whatever the frame
// rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/extension/velmora_module_api.h"
#include "platform/render/include/velmora_render_parent.h"
#include "platform/render/include/velmora_surface.h"

#define SAMPLE_GAME_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFrameInterval = std::chrono::milliseconds(16);
constexpr int32_t kDefaultWidth = 640;
constexpr int32_t kDefaultHeight = 480;
constexpr int32_t kMaxSide = 16384;

// Colours as the pixels hold them: blue, green, red, alpha.
struct Colour {
  uint8_t b, g, r, a;
};
constexpr Colour kBackground{0x30, 0x20, 0x18, 0xff};
constexpr Colour kPalette[] = {
    {0x30, 0x30, 0xe0, 0xff},  // red
    {0x30, 0xc0, 0x30, 0xff},  // green
    {0xe0, 0x70, 0x30, 0xff},  // blue
    {0x20, 0xd0, 0xe0, 0xff},  // yellow
    {0xd0, 0x40, 0xd0, 0xff},  // magenta
};
constexpr uint32_t kPaletteSize = sizeof(kPalette) / sizeof(kPalette[0]);

// Set by init, cleared by cleanup; the drawing threads log through it.
std::atomic<VL2VelmoraFuncs*> g_pHost{nullptr};

void Log(int nLevel, const char* szFunction, const char* szMessage) {
  VL2VelmoraFuncs* pHost = g_pHost;
  if (pHost != nullptr && pHost->VL2_Log != nullptr)
    pHost->VL2_Log(pHost->m_pvContext, nLevel, szFunction, __FILE__, __LINE__, szMessage);
}

// Operations of this module finish at once; the host polls and then gives them back.
struct Operation {
  ExtOperationStatus eStatus = EXT_OPER_STATUS_FINISHED;
};

void* NewFinishedOperation() { return new (std::nothrow) Operation; }

// Where the ball is at a time: each axis runs to and fro along its free length.
int32_t Bounce(double dDistance, int32_t nFree) {
  if (nFree <= 0) return 0;
  const double dPeriod = 2.0 * nFree;
  double dPlace = dDistance - dPeriod * static_cast<double>(static_cast<int64_t>(dDistance / dPeriod));
  if (dPlace > nFree) dPlace = dPeriod - dPlace;
  return static_cast<int32_t>(dPlace);
}

// Draws one frame: nRowStep is the distance in bytes from a picture row to the one below
// it, so a bottom-up surface passes a negative step and its last row as the top.
void DrawFrame(uint8_t* pTopRow, ptrdiff_t nRowStep, int32_t nWidth, int32_t nHeight, double dSeconds,
               const Colour& ball) {
  const int32_t nRadius = std::max<int32_t>(2, std::min(nWidth, nHeight) / 10);
  const int32_t nSize = 2 * nRadius;
  // Speeds in window sizes per second, different on each axis so the path does not repeat soon.
  const int32_t nLeft = Bounce(dSeconds * 0.45 * nWidth + nWidth / 3.0, nWidth - nSize);
  const int32_t nTop = Bounce(dSeconds * 0.35 * nHeight + nHeight / 5.0, nHeight - nSize);
  const int64_t nRadius2 = int64_t{nRadius} * nRadius;
  for (int32_t y = 0; y < nHeight; ++y) {
    auto* pRow = reinterpret_cast<Colour*>(pTopRow + nRowStep * y);
    const int64_t dy = int64_t{y} - nTop - nRadius;
    for (int32_t x = 0; x < nWidth; ++x) {
      const int64_t dx = int64_t{x} - nLeft - nRadius;
      pRow[x] = dx * dx + dy * dy <= nRadius2 ? ball : kBackground;
    }
  }
}

class Client {
 public:
  Client() = default;
  ~Client() { Stop(); }

  bool Start(const ExtClientResolution* pResolution, void* pvRenderParent) {
    if (pResolution != nullptr) SetSize(pResolution->m_nWidth, pResolution->m_nHeight);
    if (pvRenderParent != nullptr) {
      const auto* pParent = static_cast<const ParentWindowData*>(pvRenderParent);
      if (pParent->nKind == PARENT_WINDOW_CORE_ANIMATION) {
        m_pLayer = static_cast<VXLayer*>(pParent->pvHandle);
        if (m_pLayer == nullptr || m_pLayer->uVersion < VXLAYER_VERSION) {
          Log(2, "VX2_StartClient", "The layer render parent has no usable layer");
          return false;
        }
      } else if (pParent->nKind != PARENT_WINDOW_IOSURFACE) {
        Log(2, "VX2_StartClient", "Unknown render parent kind");
        return false;
      }
    }
    m_timeStart = Clock::now();
    m_eStatus = EXT_RUN_STATUS_RUNNING;
    m_thread = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_eStatus != EXT_RUN_STATUS_FAILED) m_eStatus = EXT_RUN_STATUS_STOPPED;
    for (VXSurface*& pSurface : m_arrSurfaces) {
      VXSurfaceRelease(pSurface);
      pSurface = nullptr;
    }
  }

  ExtRunStatus GetStatus() const { return m_eStatus; }

  void SetSize(int32_t nWidth, int32_t nHeight) {
    // The window may be tiny or absurd: keep to what a surface can hold.
    if (nWidth < 1 || nHeight < 1 || nWidth > kMaxSide || nHeight > kMaxSide) return;
    m_uSize = static_cast<uint64_t>(nWidth) << 32 | static_cast<uint32_t>(nHeight);
  }

  void NextColour() { m_nColour = (m_nColour + 1) % kPaletteSize; }

  void SetFrameCallback(FPtr_VX2Clbk_OnFrameRenderedV7 pfCallback, void* pvUser) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    m_pfCallback = pfCallback;
    m_pvCallbackUser = pvUser;
  }

 private:
  void Run() {
    auto timeNext = Clock::now();
    while (!m_bStop) {
      const double dSeconds = std::chrono::duration<double>(Clock::now() - m_timeStart).count();
      const bool bDrawn = m_pLayer != nullptr ? DrawIntoLayer(dSeconds) : DrawIntoSurface(dSeconds);
      if (!bDrawn && m_pLayer == nullptr) {
        Log(2, "SampleGame", "Could not make a shared surface for the frames");
        m_eStatus = EXT_RUN_STATUS_FAILED;
        return;
      }
      timeNext += kFrameInterval;
      const auto timeNow = Clock::now();
      // Behind by more than a frame (a slow machine, a debugger): start counting afresh.
      if (timeNext < timeNow) timeNext = timeNow;
      std::this_thread::sleep_until(timeNext);
    }
  }

  bool DrawIntoSurface(double dSeconds) {
    // Width and height change together: one value holds both.
    const uint64_t uSize = m_uSize;
    const auto nWidth = static_cast<int32_t>(uSize >> 32);
    const auto nHeight = static_cast<int32_t>(uSize & 0xffffffffu);
    VXSurface*& pSurface = m_arrSurfaces[m_nNextSurface];
    if (pSurface != nullptr && (VXSurfaceGetWidth(pSurface) != nWidth || VXSurfaceGetHeight(pSurface) != nHeight)) {
      VXSurfaceRelease(pSurface);
      pSurface = nullptr;
    }
    if (pSurface == nullptr) pSurface = VXSurfaceCreate(nWidth, nHeight);
    if (pSurface == nullptr) return false;
    auto* pBase = static_cast<uint8_t*>(VXSurfaceGetBaseAddress(pSurface));
    const auto nBytesPerRow = static_cast<ptrdiff_t>(VXSurfaceGetBytesPerRow(pSurface));
    // Row 0 is shown at the bottom: the top of the picture is the last row.
    DrawFrame(pBase + nBytesPerRow * (nHeight - 1), -nBytesPerRow, nWidth, nHeight, dSeconds, kPalette[m_nColour]);
    VXSurfaceIncrementFrameCounter(pSurface);
    const uint32_t uId = VXSurfaceGetID(pSurface);
    m_nNextSurface = 1 - m_nNextSurface;
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    if (m_pfCallback != nullptr) m_pfCallback(m_pvCallbackUser, reinterpret_cast<void*>(static_cast<uintptr_t>(uId)));
    return true;
  }

  bool DrawIntoLayer(double dSeconds) {
    VXLayerPixels pixels{};
    if (m_pLayer->VXLayer_LockPixels(m_pLayer, &pixels) == 0) return false;
    if (pixels.pvBase != nullptr && pixels.nWidth > 0 && pixels.nHeight > 0 && pixels.nBytesPerRow >= pixels.nWidth * 4)
      DrawFrame(static_cast<uint8_t*>(pixels.pvBase), pixels.nBytesPerRow, pixels.nWidth, pixels.nHeight, dSeconds,
                kPalette[m_nColour]);
    m_pLayer->VXLayer_UnlockPixels(m_pLayer, nullptr);
    return true;
  }

  VXLayer* m_pLayer = nullptr;
  std::atomic<uint64_t> m_uSize{uint64_t{kDefaultWidth} << 32 | kDefaultHeight};  // width, height
  std::atomic<uint32_t> m_nColour{0};
  std::atomic<ExtRunStatus> m_eStatus{EXT_RUN_STATUS_STARTING};
  std::atomic<bool> m_bStop{false};
  Clock::time_point m_timeStart;
  std::thread m_thread;
  // Drawn in turn; only the drawing thread touches them while it runs.
  VXSurface* m_arrSurfaces[2] = {nullptr, nullptr};
  int m_nNextSurface = 0;
  std::mutex m_mutexCallback;
  FPtr_VX2Clbk_OnFrameRenderedV7 m_pfCallback = nullptr;  // guarded by m_mutexCallback
  void* m_pvCallbackUser = nullptr;                       // guarded by m_mutexCallback
};

// The host's client and server handles are its own records: the module keeps its objects
// next to them in small tables. One pocket runs one client and at most one server.
std::mutex g_mutexObjects;
struct ClientEntry {
  VX2Client pHost = nullptr;
  Client* pClient = nullptr;
};
ClientEntry g_arrClients[8];
struct ServerEntry {
  VX2Server pHost = nullptr;
  ExtRunStatus eStatus = EXT_RUN_STATUS_STOPPED;
};
ServerEntry g_arrServers[8];

Client* FindClient(VX2Client pHost) {
  std::lock_guard<std::mutex> lock(g_mutexObjects);
  for (ClientEntry& rEntry : g_arrClients)
    if (rEntry.pHost == pHost && pHost != nullptr) return rEntry.pClient;
  return nullptr;
}

ServerEntry* FindServer(VX2Server pHost) {
  for (ServerEntry& rEntry : g_arrServers)
    if (rEntry.pHost == pHost && pHost != nullptr) return &rEntry;
  return nullptr;
}

// Module slots.

VX2OperationStatus GetOperationStatus(void* pvOperation) {
  return pvOperation != nullptr ? static_cast<Operation*>(pvOperation)->eStatus : EXT_OPER_STATUS_FAILED;
}

bool FinishOperation(void* pvOperation) {
  delete static_cast<Operation*>(pvOperation);
  return true;
}

bool DestroyClient(VX2Client pHostClient) {
  Client* pClient = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutexObjects);
    for (ClientEntry& rEntry : g_arrClients)
      if (rEntry.pHost == pHostClient && pHostClient != nullptr) {
        pClient = rEntry.pClient;
        rEntry = ClientEntry{};
      }
  }
  delete pClient;
  return pClient != nullptr;
}

bool StartClient(VX2Client pHostClient, const VX2Playable*, const VX2Char*, const VX2Char*, const VX2Char*,
                 const ExtClientResolution* pResolution, void* pvRenderParent) {
  if (pHostClient == nullptr || FindClient(pHostClient) != nullptr) return false;
  auto* pClient = new (std::nothrow) Client();
  if (pClient == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(g_mutexObjects);
    ClientEntry* pFree = nullptr;
    for (ClientEntry& rEntry : g_arrClients)
      if (rEntry.pHost == nullptr) {
        pFree = &rEntry;
        break;
      }
    if (pFree == nullptr) {
      delete pClient;
      return false;
    }
    *pFree = ClientEntry{pHostClient, pClient};
  }
  if (pClient->Start(pResolution, pvRenderParent)) return true;
  // The host forgets a client that did not start without destroying it.
  DestroyClient(pHostClient);
  return false;
}

bool StopClient(VX2Client pHostClient) {
  Client* pClient = FindClient(pHostClient);
  if (pClient == nullptr) return false;
  pClient->Stop();
  return true;
}

ExtRunStatus GetClientStatus(VX2Client pHostClient) {
  Client* pClient = FindClient(pHostClient);
  return pClient != nullptr ? pClient->GetStatus() : EXT_RUN_STATUS_FAILED;
}

void* SetClientResolution(VX2Client pHostClient, const ExtClientResolution* pResolution) {
  Client* pClient = FindClient(pHostClient);
  if (pClient == nullptr || pResolution == nullptr) return nullptr;
  pClient->SetSize(pResolution->m_nWidth, pResolution->m_nHeight);
  return NewFinishedOperation();
}

bool HandleInputEvent(VX2Client pHostClient, ExtInputType eType, void*) {
  Client* pClient = FindClient(pHostClient);
  if (pClient == nullptr) return false;
  if (eType == INPUT_KEY_PRESS) pClient->NextColour();
  return true;
}

bool SetFrameRenderedCallback(VX2Client pHostClient, FPtr_VX2Clbk_OnFrameRenderedV7 pfCallback, void* pvUser) {
  Client* pClient = FindClient(pHostClient);
  if (pClient == nullptr) return false;
  pClient->SetFrameCallback(pfCallback, pvUser);
  return true;
}

bool StartServer(VX2Server pHostServer, const VX2Playable*, const VX2Char*, const VX2Char*) {
  std::lock_guard<std::mutex> lock(g_mutexObjects);
  if (pHostServer == nullptr || FindServer(pHostServer) != nullptr) return false;
  ServerEntry* pFree = nullptr;
  for (ServerEntry& rEntry : g_arrServers)
    if (rEntry.pHost == nullptr) {
      pFree = &rEntry;
      break;
    }
  if (pFree == nullptr) return false;
  *pFree = ServerEntry{pHostServer, EXT_RUN_STATUS_RUNNING};
  return true;
}

bool StopServer(VX2Server pHostServer) {
  std::lock_guard<std::mutex> lock(g_mutexObjects);
  ServerEntry* pEntry = FindServer(pHostServer);
  if (pEntry == nullptr) return false;
  pEntry->eStatus = EXT_RUN_STATUS_STOPPED;
  return true;
}

bool DestroyServer(VX2Server pHostServer) {
  std::lock_guard<std::mutex> lock(g_mutexObjects);
  ServerEntry* pEntry = FindServer(pHostServer);
  if (pEntry == nullptr) return false;
  *pEntry = ServerEntry{};
  return true;
}

ExtRunStatus GetServerStatus(VX2Server pHostServer) {
  std::lock_guard<std::mutex> lock(g_mutexObjects);
  const ServerEntry* pEntry = FindServer(pHostServer);
  return pEntry != nullptr ? pEntry->eStatus : EXT_RUN_STATUS_FAILED;
}

}  // namespace

SAMPLE_GAME_EXPORT bool VX2_Init(VL2VelmoraFuncs* pVLFuncs, VL2ExtensionFuncs* pVXFuncs) {
  if (pVLFuncs == nullptr || pVXFuncs == nullptr || pVXFuncs->m_size < sizeof(VL2ExtensionFuncs)) return false;
  g_pHost = pVLFuncs;
  pVXFuncs->m_version = 9;
  pVXFuncs->VX2_GetOperationStatus = &GetOperationStatus;
  pVXFuncs->VX2_FinishOperation = &FinishOperation;
  pVXFuncs->VX2_StartClient = &StartClient;
  pVXFuncs->VX2_StopClient = &StopClient;
  pVXFuncs->VX2_DestroyClient = &DestroyClient;
  pVXFuncs->VX2_GetClientStatus = &GetClientStatus;
  pVXFuncs->VX2_SetClientResolution = &SetClientResolution;
  pVXFuncs->VX2_HandleInputEvent = &HandleInputEvent;
  pVXFuncs->VX2_SetFrameRenderedCallbackV7 = &SetFrameRenderedCallback;
  pVXFuncs->VX2_StartServer = &StartServer;
  pVXFuncs->VX2_StopServer = &StopServer;
  pVXFuncs->VX2_DestroyServer = &DestroyServer;
  pVXFuncs->VX2_GetServerStatus = &GetServerStatus;
  Log(7, "VX2_Init", "Sample game ready");
  return true;
}

SAMPLE_GAME_EXPORT void VX2_Cleanup() {
  // The host destroys every client and server before the last release that ends here.
  g_pHost = nullptr;
}
