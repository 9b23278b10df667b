// A game module for the tests. One source, compiled into several libraries that differ only
// in the entry points they export (TEST_MODULE_EXPORT_V1, TEST_MODULE_EXPORT_V2,
// TEST_MODULE_EXPORT_V2_CLEANUP). It journals every call it receives, in process and
// optionally to a file, and behaves as configured (see test_module.h).
#include "tests/support/test_modules/test_module.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/extension/velmora_module_api.h"
#include "tests/support/test_modules/frame_stamp.h"
#include "velmora_render_parent.h"
#include "velmora_surface.h"

#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Settings {
  bool bInitOk = true;
  int nVersion = -1;  // -1: the interface's own default
  bool bAllSlots = true;
  std::set<std::string> setSlots;
  std::string strInitLog;
  std::vector<int> vecStatus{EXT_RUN_STATUS_RUNNING};
  int nOpPolls = 0;
  bool bOpFails = false;
  std::string strSave = "ok";
  bool bHoldSave = false;  // the server start asks for a save and holds it until the client goes
  std::string strSaveText = "saved game";
  bool bFrameImmediate = false;
  bool bFrameSurface = false;  // frames rendered into surfaces of the module's own
  bool bFrameAbsent = false;   // no frame-callback slot
  bool bFrameStream = false;   // frames drawn one after another on a thread of the module's own
  int nStreamFps = 0;          // the stream's pace; 0: as fast as it can
  bool bPaint = false;         // the client paints its render parent in one colour
  uint8_t aPaintBGRA[4] = {0, 0, 0, 255};
  std::string strPaintWhile;     // repaint the kind-3 layer while this file exists
  int nClientFailCode = 0;       // reported through the host when the client starts
  int nServerFailCode = 0;       // reported through the host when the server starts
  bool bClientWindowed = false;  // the client data report a window rather than full screen
  std::string strJournalFile;
  bool bJournalClock = false;        // the file's lines carry the time of the call
  std::vector<int> vecServerStatus;  // empty: the shared "status" list
  std::vector<int> vecClientStatus;
  bool bNeverStops = false;  // a stopped client or server keeps answering its status list
  bool bHasServerAddress = false;
  std::string strServerAddress;
  std::string strDropLayer;       // the save results clear the keep flag of this layer folder
  bool bNoParams = false;         // the save results leave the parameters unset
  bool bStartFails = false;       // the start slots answer false
  bool bListJoined = false;       // the server data also lists the users that joined
  std::string strSuspendOnID;     // "" (no request), "now", or "Y,M,D,h,m,s"
  std::string strCrashOn;         // the call whose journal line ends the process with SIGSEGV
  std::string strBlockOn;         // the call whose journal line never returns
  bool bSaveRequestLoop = false;  // setting the pocket ID starts a thread that asks for saves
  bool bJournalExit = false;      // the process's exit is journaled
};

Settings Parse(const char* szConfig);

std::mutex g_mutex;
Settings g_settings = Parse(nullptr);  // guarded by g_mutex
std::string g_strJournal;              // guarded by g_mutex
size_t g_nStatusIndex = 0;             // guarded by g_mutex
size_t g_nServerStatusIndex = 0;       // guarded by g_mutex
size_t g_nClientStatusIndex = 0;       // guarded by g_mutex
bool g_bClientStopped = false;         // guarded by g_mutex
bool g_bServerStopped = false;         // guarded by g_mutex
bool g_bHasClient = false;             // a client start came and no destroy since; guarded by g_mutex
// Name and ID of every user that joined since the last configuration; guarded by g_mutex.
std::vector<std::pair<std::string, std::string>> g_vecJoined;
VLVelmoraFuncs* g_pHost = nullptr;  // the host tables of the last init
VL2VelmoraFuncs* g_pHost2 = nullptr;

// What the client draws into (guarded by g_mutex): the render parent of the last start, the
// client's size, and in surface mode the frame callback and the surface last shown.
struct Drawing {
  const ParentWindowData* pParent = nullptr;
  int32_t nWidth = 0;
  int32_t nHeight = 0;
  FPtr_VX2Clbk_OnFrameRenderedV7 pfCallback = nullptr;
  void* pvCallbackUser = nullptr;
  VXSurface* pSurface = nullptr;
};
Drawing g_drawing;
std::mutex g_mutexSurfaceFrame;  // held while a surface frame is drawn and announced
// The save operation the server start asked the host for and holds (server_save=held);
// guarded by g_mutex.
void* g_pvHeldSave = nullptr;

// Dies as a faulty game does, by SIGSEGV, whatever handler the host (or a sanitizer) set.
[[noreturn]] void Crash() {
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  std::abort();
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Journal(const std::string& strLine) {
  const int64_t nCallNs = SteadyNowNs();
  bool bCrash = false;
  bool bBlock = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_strJournal += strLine + "\n";
    if (!g_settings.strJournalFile.empty()) {
      if (FILE* pFile = std::fopen(g_settings.strJournalFile.c_str(), "a")) {
        if (g_settings.bJournalClock)
          std::fprintf(pFile, "%s t=%lld\n", strLine.c_str(), static_cast<long long>(nCallNs));
        else
          std::fprintf(pFile, "%s\n", strLine.c_str());
        std::fclose(pFile);
      }
    }
    const std::string& strCrashOn = g_settings.strCrashOn;
    bCrash = !strCrashOn.empty() && (strLine == strCrashOn || strLine.rfind(strCrashOn + " ", 0) == 0);
    const std::string& strBlockOn = g_settings.strBlockOn;
    bBlock = !strBlockOn.empty() && (strLine == strBlockOn || strLine.rfind(strBlockOn + " ", 0) == 0);
  }
  if (bCrash) Crash();
  // Hangs as a faulty game does: the call never returns, whatever the host does.
  while (bBlock) std::this_thread::sleep_for(std::chrono::hours(1));
}

Settings CurrentSettings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_settings;
}

std::vector<std::string> Split(const std::string& strText, char chSeparator) {
  std::vector<std::string> vecParts;
  std::stringstream stream(strText);
  std::string strPart;
  while (std::getline(stream, strPart, chSeparator))
    if (!strPart.empty()) vecParts.push_back(strPart);
  return vecParts;
}

// The settings of the environment's VELMORA_TEST_MODULE_CONFIG (for modules loaded in a
// child process, where no test can call the control export), then those of the text.
Settings Parse(const char* szConfig) {
  Settings settings;
  const char* szEnvironment = std::getenv("VELMORA_TEST_MODULE_CONFIG");
  const std::string strConfig =
      std::string(szEnvironment != nullptr ? szEnvironment : "") + ";" + (szConfig != nullptr ? szConfig : "");
  for (const std::string& strPair : Split(strConfig, ';')) {
    const size_t nEquals = strPair.find('=');
    const std::string strKey = strPair.substr(0, nEquals);
    const std::string strValue = nEquals == std::string::npos ? "" : strPair.substr(nEquals + 1);
    if (strKey == "init") settings.bInitOk = strValue != "fail";
    if (strKey == "version") settings.nVersion = std::atoi(strValue.c_str());
    if (strKey == "slots") {
      settings.bAllSlots = strValue == "all";
      if (strValue != "all" && strValue != "none")
        for (const std::string& strSlot : Split(strValue, ',')) settings.setSlots.insert(strSlot);
    }
    if (strKey == "init_log") settings.strInitLog = strValue;
    if (strKey == "status") {
      settings.vecStatus.clear();
      for (const std::string& strStatus : Split(strValue, ','))
        settings.vecStatus.push_back(std::atoi(strStatus.c_str()));
    }
    if (strKey == "op_polls") settings.nOpPolls = std::atoi(strValue.c_str());
    if (strKey == "op_result") settings.bOpFails = strValue == "failed";
    if (strKey == "save") settings.strSave = strValue;
    if (strKey == "server_save") settings.bHoldSave = strValue == "held";
    if (strKey == "frame") {
      settings.bFrameImmediate = strValue == "immediate";
      settings.bFrameSurface = strValue == "surface";
      settings.bFrameAbsent = strValue == "absent";
      settings.bFrameStream = strValue == "stream";
    }
    if (strKey == "stops") settings.bNeverStops = strValue == "never";
    if (strKey == "stream_fps") settings.nStreamFps = std::atoi(strValue.c_str());
    if (strKey == "journal_clock") settings.bJournalClock = strValue == "1";
    if (strKey == "paint" && strValue.size() == 6) {
      const unsigned long uRGB = std::strtoul(strValue.c_str(), nullptr, 16);
      settings.bPaint = true;
      settings.aPaintBGRA[0] = static_cast<uint8_t>(uRGB & 0xff);
      settings.aPaintBGRA[1] = static_cast<uint8_t>((uRGB >> 8) & 0xff);
      settings.aPaintBGRA[2] = static_cast<uint8_t>((uRGB >> 16) & 0xff);
    }
    if (strKey == "paint_while") settings.strPaintWhile = strValue;
    if (strKey == "client_fullscreen") settings.bClientWindowed = strValue == "0";
    if (strKey == "client_fail_code") settings.nClientFailCode = std::atoi(strValue.c_str());
    if (strKey == "server_fail_code") settings.nServerFailCode = std::atoi(strValue.c_str());
    if (strKey == "save_text") settings.strSaveText = strValue;
    if (strKey == "journal") settings.strJournalFile = strValue;
    if (strKey == "server_status" || strKey == "client_status") {
      std::vector<int>& rVec = strKey == "server_status" ? settings.vecServerStatus : settings.vecClientStatus;
      for (const std::string& strStatus : Split(strValue, ',')) rVec.push_back(std::atoi(strStatus.c_str()));
    }
    if (strKey == "server_address") {
      settings.bHasServerAddress = true;
      settings.strServerAddress = strValue;
    }
    if (strKey == "drop_layer") settings.strDropLayer = strValue;
    if (strKey == "save_params") settings.bNoParams = strValue == "none";
    if (strKey == "start") settings.bStartFails = strValue == "fail";
    if (strKey == "joined") settings.bListJoined = strValue == "list";
    if (strKey == "suspend_on_id") settings.strSuspendOnID = strValue;
    if (strKey == "crash") settings.strCrashOn = strValue;
    if (strKey == "block") settings.strBlockOn = strValue;
    if (strKey == "save_requests") settings.bSaveRequestLoop = strValue == "loop";
    if (strKey == "journal_exit") settings.bJournalExit = strValue == "1";
  }
  return settings;
}

// A module operation: pending for a number of polls (for ever when negative), then finished
// or failed.
struct TestOperation {
  int nPollsLeft;
  bool bFails;
};

void* StartOperation(bool bFails) {
  const Settings settings = CurrentSettings();
  return new TestOperation{settings.nOpPolls, bFails || settings.bOpFails};
}

void* StartEndlessOperation() { return new TestOperation{-1, false}; }

int32_t PollOperation(void* pvOperation) {
  auto* pOperation = static_cast<TestOperation*>(pvOperation);
  if (pOperation == nullptr) return EXT_OPER_STATUS_FAILED;
  if (pOperation->nPollsLeft < 0) return EXT_OPER_STATUS_PENDING;
  if (pOperation->nPollsLeft > 0) {
    --pOperation->nPollsLeft;
    return EXT_OPER_STATUS_PENDING;
  }
  return pOperation->bFails ? EXT_OPER_STATUS_FAILED : EXT_OPER_STATUS_FINISHED;
}

bool FinishOperation(void* pvOperation) {
  delete static_cast<TestOperation*>(pvOperation);
  return pvOperation != nullptr;
}

int32_t NextStatus() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::vector<int>& vecStatus = g_settings.vecStatus;
  if (vecStatus.empty()) return EXT_RUN_STATUS_RUNNING;
  const int nStatus = vecStatus[std::min(g_nStatusIndex, vecStatus.size() - 1)];
  ++g_nStatusIndex;
  return nStatus;
}

// The status of the client or the server: stopped once its stop slot was called (as a game
// reports its stop done), else from its own list, else from the shared one.
int32_t NextStatusOf(bool bServer) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::vector<int>& vecStatus = bServer ? g_settings.vecServerStatus : g_settings.vecClientStatus;
    size_t& rIndex = bServer ? g_nServerStatusIndex : g_nClientStatusIndex;
    if ((bServer ? g_bServerStopped : g_bClientStopped) && !g_settings.bNeverStops) return EXT_RUN_STATUS_STOPPED;
    if (!vecStatus.empty()) return vecStatus[std::min(rIndex++, vecStatus.size() - 1)];
  }
  return NextStatus();
}

// Text in the host's memory, of either interface.
VX2Char* HostText(const std::string& strText, VX2Char*) {
  VX2Char* sz = g_pHost2->VL2_AllocString(g_pHost2->m_pvContext, strText.size());
  std::memcpy(sz, strText.c_str(), strText.size() + 1);
  return sz;
}
VXChar* HostText(const std::string& strText, VXChar*) {
  VXChar* sz = g_pHost->VL_AllocString(g_pHost->m_pvContext, strText.size());
  for (size_t i = 0; i <= strText.size(); ++i) sz[i] = static_cast<VXChar>(static_cast<unsigned char>(strText[i]));
  return sz;
}
template <typename TChar>
TChar* T(const std::string& strText) {
  return HostText(strText, static_cast<TChar*>(nullptr));
}

VX2AttributeValue* AllocValues(size_t n, VX2AttributeValue*) { return g_pHost2->VL2_AllocAttrValueArray(nullptr, n); }
VXAttributeValueV4* AllocValues(size_t n, VXAttributeValueV4*) { return g_pHost->VL_AllocAttrValueArrayV4(nullptr, n); }
VX2AttributeDef* AllocDefs(size_t n, VX2AttributeDef*) { return g_pHost2->VL2_AllocAttrDefArray(nullptr, n); }
VXAttributeDefV4* AllocDefs(size_t n, VXAttributeDefV4*) { return g_pHost->VL_AllocAttrDefArrayV4(nullptr, n); }
VX2UserData* AllocUsers(size_t n, VX2UserData*) { return g_pHost2->VL2_AllocUserDataArray(nullptr, n); }
VXUserDataV7* AllocUsers(size_t n, VXUserDataV7*) { return g_pHost->VL_AllocUserDataArrayV7(nullptr, n); }

template <typename TChar, typename TValue>
void SetValue(TValue& rValue, const std::string& strValue, const std::string& strDisplay) {
  rValue.m_szValue = T<TChar>(strValue);
  rValue.m_szDisplay = T<TChar>(strDisplay);
}

template <typename TChar, typename TDef>
void SetDef(TDef& rDef, const std::string& strType, const std::string& strName, const std::string& strDisplay) {
  rDef.m_szType = T<TChar>(strType);
  rDef.m_szName = T<TChar>(strName);
  rDef.m_szDisplayName = T<TChar>(strDisplay);
}

// The server the tests describe: users "Ann" (connected; team red, AI 0) and "Bot" (whose
// record carries only its team, blue); user attributes team (a length-limited text with
// two valid values) and AI; one server attribute, map.
template <typename TChar, typename TData>
bool FillServerData(TData* pData) {
  using TUser = std::remove_pointer_t<decltype(pData->m_arrUsers)>;
  using TDef = std::remove_pointer_t<decltype(pData->m_arrUserAttrDefs)>;
  using TValue = std::remove_pointer_t<decltype(pData->m_arrServerAttrValues)>;
  const Settings settings = CurrentSettings();
  pData->m_szAddress = settings.bHasServerAddress ? T<TChar>(settings.strServerAddress) : nullptr;
  pData->m_nServerValue = 7;
  pData->m_nNumUserAttrs = 2;
  pData->m_arrUserAttrDefs = AllocDefs(2, static_cast<TDef*>(nullptr));
  TDef& rTeam = pData->m_arrUserAttrDefs[0];
  SetDef<TChar>(rTeam, "string", "team", "Team");
  rTeam.m_bHasMaxLength = true;
  rTeam.m_bHasValidValues = true;
  rTeam.m_bIsUserSettable = true;
  rTeam.m_nMaxLength = 8;
  rTeam.m_nNumValidValues = 2;
  rTeam.m_arrValidValues = AllocValues(2, static_cast<TValue*>(nullptr));
  SetValue<TChar>(rTeam.m_arrValidValues[0], "red", "Red");
  SetValue<TChar>(rTeam.m_arrValidValues[1], "blue", "Blue");
  SetDef<TChar>(pData->m_arrUserAttrDefs[1], "bool", "AI", "Computer player");
  std::vector<std::pair<std::string, std::string>> vecJoined;
  if (settings.bListJoined) {
    std::lock_guard<std::mutex> lock(g_mutex);
    vecJoined = g_vecJoined;
  }
  pData->m_nNumUsers = static_cast<uint32_t>(2 + vecJoined.size());
  pData->m_arrUsers = AllocUsers(pData->m_nNumUsers, static_cast<TUser*>(nullptr));
  for (size_t i = 0; i < vecJoined.size(); ++i) {
    TUser& rUser = pData->m_arrUsers[2 + i];
    rUser.m_szName = T<TChar>(vecJoined[i].first);
    rUser.m_szID = T<TChar>(vecJoined[i].second);
    rUser.m_nIsConnected = 1;
  }
  TUser& rAnn = pData->m_arrUsers[0];
  rAnn.m_szID = T<TChar>("u1");
  rAnn.m_szName = T<TChar>("Ann");
  rAnn.m_nIsConnected = 0x101;  // only the low byte counts
  rAnn.m_nNumValues = 2;
  rAnn.m_arrValues = AllocValues(2, static_cast<TValue*>(nullptr));
  SetValue<TChar>(rAnn.m_arrValues[0], "red", "Red");
  SetValue<TChar>(rAnn.m_arrValues[1], "0", "No");
  TUser& rBot = pData->m_arrUsers[1];
  rBot.m_szID = T<TChar>("u2");
  rBot.m_szName = T<TChar>("Bot");
  rBot.m_nIsConnected = 0x100;
  rBot.m_nNumValues = 1;
  rBot.m_arrValues = AllocValues(1, static_cast<TValue*>(nullptr));
  SetValue<TChar>(rBot.m_arrValues[0], "blue", "Blue");
  pData->m_nNumServerAttrs = 1;
  pData->m_arrServerAttrDefs = AllocDefs(1, static_cast<TDef*>(nullptr));
  SetDef<TChar>(pData->m_arrServerAttrDefs[0], "string", "map", "Map");
  pData->m_arrServerAttrValues = AllocValues(1, static_cast<TValue*>(nullptr));
  SetValue<TChar>(pData->m_arrServerAttrValues[0], "m1", "Map One");
  return true;
}

// The client: 800 x 600 full screen at 60 Hz, one attribute "volume" 0..10 set to 5.
template <typename TChar, typename TData>
bool FillClientData(TData* pData) {
  using TDef = std::remove_pointer_t<decltype(pData->m_arrAttrDefs)>;
  using TValue = std::remove_pointer_t<decltype(pData->m_arrAttrValues)>;
  pData->m_nWidth = 800;
  pData->m_nHeight = 600;
  pData->m_bIsFullscreen = !CurrentSettings().bClientWindowed;
  pData->m_nRefreshRate = 60;
  pData->m_nAttrCount = 1;
  pData->m_arrAttrDefs = AllocDefs(1, static_cast<TDef*>(nullptr));
  TDef& rVolume = pData->m_arrAttrDefs[0];
  SetDef<TChar>(rVolume, "int", "volume", "Volume");
  rVolume.m_bHasMinValue = rVolume.m_bHasMaxValue = true;
  rVolume.m_szMinValue = T<TChar>("0");
  rVolume.m_szMaxValue = T<TChar>("10");
  pData->m_arrAttrValues = AllocValues(1, static_cast<TValue*>(nullptr));
  SetValue<TChar>(pData->m_arrAttrValues[0], "5", "Five");
  return true;
}

std::string Narrow(const VX2Char* sz) { return sz != nullptr ? sz : "(null)"; }
std::string Narrow(const VXChar* sz) {
  if (sz == nullptr) return "(null)";
  std::string str;
  for (; *sz != 0; ++sz) str += static_cast<char>(*sz);
  return str;
}

void FillPixels(uint8_t* pBase, int32_t nWidth, int32_t nHeight, size_t nBytesPerRow, const uint8_t* pBGRA) {
  for (int32_t y = 0; y < nHeight; ++y)
    for (int32_t x = 0; x < nWidth; ++x) std::memcpy(pBase + y * nBytesPerRow + x * 4, pBGRA, 4);
}

// Draws one frame as the render parent asks: into the host's layer (kind 3), or into a new
// surface of the client's size announced through the frame callback (kind 5, surface mode;
// the previous surface goes once the new one is announced). Frames are journaled unless
// bQuiet.
void DrawFrame(bool bQuiet = false) {
  const Settings settings = CurrentSettings();
  if (!settings.bPaint) return;
  Drawing drawing;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    drawing = g_drawing;
  }
  if (drawing.pParent == nullptr) return;
  if (drawing.pParent->nKind == PARENT_WINDOW_CORE_ANIMATION) {
    auto* pLayer = static_cast<VXLayer*>(drawing.pParent->pvHandle);
    VXLayerPixels pixels{};
    if (pLayer == nullptr || pLayer->VXLayer_LockPixels(pLayer, &pixels) == 0) return;
    FillPixels(static_cast<uint8_t*>(pixels.pvBase), pixels.nWidth, pixels.nHeight,
               static_cast<size_t>(pixels.nBytesPerRow), settings.aPaintBGRA);
    pLayer->VXLayer_UnlockPixels(pLayer, nullptr);
    if (!bQuiet) Journal("draw layer " + std::to_string(pixels.nWidth) + "x" + std::to_string(pixels.nHeight));
    return;
  }
  if (drawing.pParent->nKind != PARENT_WINDOW_IOSURFACE || !settings.bFrameSurface || drawing.pfCallback == nullptr)
    return;
  // One surface frame at a time (the paint loop's and a call's): each releases the one before.
  std::lock_guard<std::mutex> frameLock(g_mutexSurfaceFrame);
  VXSurface* pSurface = VXSurfaceCreate(drawing.nWidth, drawing.nHeight);
  if (pSurface == nullptr) return;
  FillPixels(static_cast<uint8_t*>(VXSurfaceGetBaseAddress(pSurface)), drawing.nWidth, drawing.nHeight,
             VXSurfaceGetBytesPerRow(pSurface), settings.aPaintBGRA);
  VXSurfaceIncrementFrameCounter(pSurface);
  VXSurface* pOld = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    pOld = g_drawing.pSurface;
    g_drawing.pSurface = pSurface;
  }
  if (!bQuiet) Journal("draw surface " + std::to_string(drawing.nWidth) + "x" + std::to_string(drawing.nHeight));
  drawing.pfCallback(drawing.pvCallbackUser, reinterpret_cast<void*>(static_cast<uintptr_t>(VXSurfaceGetID(pSurface))));
  VXSurfaceRelease(pOld);
}

// The client that keeps repainting its render parent (paint_while): one thread at a time,
// stopped before the client's drawing is forgotten (its destroy, not its stop) and when the
// library goes.
class CPaintLoop {
 public:
  ~CPaintLoop() { Stop(); }
  void Start(const std::string& strWhile) {
    Stop();
    m_thread = std::thread([this, strWhile] {
      size_t nFrames = 0;
      while (!m_bStop && std::filesystem::exists(strWhile)) {
        DrawFrame(true);
        // Once, so that a test can wait for the loop to be drawing before it ends the client.
        if (++nFrames == 1) Journal("paint loop drew its first frame");
        std::this_thread::yield();
      }
      Journal("paint loop stopped frames=" + std::to_string(nFrames));
    });
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    m_bStop = false;
  }

 private:
  std::thread m_thread;
  std::atomic<bool> m_bStop{false};
};
CPaintLoop g_paintLoop;

// Stream mode: a thread of the module's own draws frames one after another into three
// surfaces in turn, each filled with the paint colour (black without one) and stamped with
// its number and the time it is announced (frame_stamp.h), at the configured pace or as fast
// as it can, following the client's size.
class FrameStream {
 public:
  ~FrameStream() { Stop(); }
  void Start() {
    std::lock_guard<std::mutex> lock(m_mutexThread);
    if (m_thread.joinable()) return;
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(m_mutexThread);
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Run() {
    const Settings settings = CurrentSettings();
    VXSurface* arrSurfaces[3] = {nullptr, nullptr, nullptr};
    uint64_t uFrame = 0;
    auto tpNext = std::chrono::steady_clock::now();
    while (!m_bStop) {
      Drawing drawing;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        drawing = g_drawing;
      }
      VXSurface*& rSurface = arrSurfaces[uFrame % 3];
      if (rSurface != nullptr &&
          (VXSurfaceGetWidth(rSurface) != drawing.nWidth || VXSurfaceGetHeight(rSurface) != drawing.nHeight)) {
        VXSurfaceRelease(rSurface);
        rSurface = nullptr;
      }
      if (rSurface == nullptr && drawing.pfCallback != nullptr && drawing.nWidth > 0 && drawing.nHeight > 0)
        rSurface = VXSurfaceCreate(drawing.nWidth, drawing.nHeight);
      if (rSurface == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      auto* pBase = static_cast<uint8_t*>(VXSurfaceGetBaseAddress(rSurface));
      const size_t nBytesPerRow = VXSurfaceGetBytesPerRow(rSurface);
      FillPixels(pBase, drawing.nWidth, drawing.nHeight, nBytesPerRow, settings.aPaintBGRA);
      ++uFrame;
      // Row 0 is shown at the bottom: the picture's top row is the last one.
      velmora_test::WriteFrameStamp(pBase + nBytesPerRow * static_cast<size_t>(drawing.nHeight - 1), uFrame,
                                    static_cast<uint64_t>(SteadyNowNs()));
      VXSurfaceIncrementFrameCounter(rSurface);
      drawing.pfCallback(drawing.pvCallbackUser,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(VXSurfaceGetID(rSurface))));
      if (settings.nStreamFps > 0) {
        tpNext += std::chrono::nanoseconds(1000000000 / settings.nStreamFps);
        std::this_thread::sleep_until(tpNext);
      }
    }
    for (VXSurface* pSurface : arrSurfaces) VXSurfaceRelease(pSurface);
  }

  std::mutex m_mutexThread;
  std::thread m_thread;
  std::atomic<bool> m_bStop{false};
};
FrameStream g_stream;  // after the drawing it reads, so it stops before they go

// save_requests=loop: a thread of the module asks the host for saves one after another, as a
// game's own thread may at any moment, holding the first one answered until the server stops
// or goes (as a game keeps a request to look at) and giving back every later one at once. It
// asks no more once the host refuses one or the server stops or goes, and the thread ends in
// the module's cleanup, as a game's threads do.
class SaveRequestLoop {
 public:
  ~SaveRequestLoop() { End(); }

  // Returns once the first request is answered: the host may hear it before the call that
  // started the loop has returned.
  void Start(VX2Server pServer) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_thread.joinable() || g_pHost2 == nullptr) return;
    m_pServer = pServer;
    m_bEnd = false;
    m_bRefused = false;
    m_nAnswered = 0;
    m_thread = std::thread([this] { Run(); });
    m_cv.wait(lock, [this] { return m_nAnswered > 0 || m_bRefused || m_pServer == nullptr; });
  }

  // The server stops or goes: no request is under way once this returns (but when the host
  // lets the server go from within the loop's own request), and the save held goes back.
  void LetGoOfServer() {
    void* pvHeld = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_pServer = nullptr;
      m_cv.notify_all();
      if (!IsOwnThread()) m_cv.wait(lock, [this] { return !m_bRequesting; });
      std::swap(pvHeld, m_pvHeld);
    }
    if (pvHeld != nullptr) g_pHost2->VL2_FinishOperation(g_pHost2->m_pvContext, pvHeld);
  }

  // The module's cleanup: the thread ends. On the thread itself, which cannot wait for its
  // own end, the fault is journaled.
  void End() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bEnd = true;
    m_pServer = nullptr;
    m_cv.notify_all();
    if (!m_thread.joinable()) return;
    if (IsOwnThread()) {
      m_thread.detach();
      lock.unlock();
      Journal("save requests ended on their own thread");
      return;
    }
    std::thread thread = std::move(m_thread);
    lock.unlock();
    thread.join();
  }

 private:
  bool IsOwnThread() const { return m_thread.get_id() == std::this_thread::get_id(); }

  void Run() {
    Journal("save requests started");
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_pServer != nullptr && !m_bRefused) {
      const VX2Server pServer = m_pServer;
      m_bRequesting = true;
      lock.unlock();
      void* pvSave = g_pHost2->VL2_RequestSave(g_pHost2->m_pvContext, pServer, "loop", "", 2);
      lock.lock();
      m_bRequesting = false;
      m_bRefused = pvSave == nullptr;
      const bool bHold = pvSave != nullptr && m_nAnswered++ == 0;
      if (bHold) m_pvHeld = pvSave;
      m_cv.notify_all();
      if (pvSave != nullptr && !bHold) {
        lock.unlock();
        g_pHost2->VL2_FinishOperation(g_pHost2->m_pvContext, pvSave);
        lock.lock();
      }
    }
    m_cv.wait(lock, [this] { return m_bEnd; });
    void* pvHeld = std::exchange(m_pvHeld, nullptr);
    const std::string strEnded =
        "save requests ended answered=" + std::to_string(m_nAnswered) + " refused=" + (m_bRefused ? "1" : "0");
    lock.unlock();
    if (pvHeld != nullptr) g_pHost2->VL2_FinishOperation(g_pHost2->m_pvContext, pvHeld);
    Journal(strEnded);
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::thread m_thread;        // guarded by m_mutex
  VX2Server m_pServer{};       // asked with while set; guarded by m_mutex
  bool m_bRequesting = false;  // a request is under way; guarded by m_mutex
  bool m_bRefused = false;     // guarded by m_mutex
  bool m_bEnd = false;         // guarded by m_mutex
  size_t m_nAnswered = 0;      // guarded by m_mutex
  void* m_pvHeld = nullptr;    // the first answered save; guarded by m_mutex
};
SaveRequestLoop g_saveRequests;

// journal_exit=1: the process's exit is the module's last journal line. Made after every
// other static object of the module, so it goes first at the exit, while what Journal uses
// is still there.
struct ExitLine {
  ~ExitLine() {
    if (CurrentSettings().bJournalExit) Journal("process exit");
  }
};
ExitLine g_exitLine;

void ForgetDrawing() {
  g_paintLoop.Stop();
  g_stream.Stop();
  VXSurface* pSurface = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    pSurface = g_drawing.pSurface;
    g_drawing = Drawing();
  }
  VXSurfaceRelease(pSurface);
}

// Gives back the save the server start held, as a game gives back what it holds once its
// client has stopped drawing (or its server stops, when it has no client), and journals what
// the host answers for it then.
void GiveBackHeldSave() {
  void* pvSave = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::swap(pvSave, g_pvHeldSave);
  }
  if (pvSave == nullptr || g_pHost2 == nullptr) return;
  Journal("held save status=" + std::to_string(g_pHost2->VL2_GetOperationStatus(g_pHost2->m_pvContext, pvSave)));
  g_pHost2->VL2_FinishOperation(g_pHost2->m_pvContext, pvSave);
}

// Save results: the parameters "saved", and the configured layer folder left out.
template <typename TChar, typename TResults>
bool FillSaveResults(TResults* pResults) {
  const Settings settings = CurrentSettings();
  for (uint32_t i = 0; i < pResults->m_nNumLayers; ++i)
    if (Narrow(pResults->m_arrLayers[i].m_szLayerPath) == settings.strDropLayer)
      pResults->m_arrLayers[i].m_bKeep = false;
  if (!settings.bNoParams) pResults->m_szPlayableParams = T<TChar>("saved");
  return true;
}

// A start slot's call makes its side run again; a stop slot's call makes it report stopped.
void NoteStartOrStop(const std::string& strName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (strName.find("StopClient") != std::string::npos) g_bClientStopped = true;
  if (strName.find("StopServer") != std::string::npos) g_bServerStopped = true;
  if (strName.find("StartClient") != std::string::npos || strName.find("StartHeadlessClient") != std::string::npos)
    g_bClientStopped = false;
  if (strName.find("StartServer") != std::string::npos) g_bServerStopped = false;
}

// What a slot answers by its kind: operations start, statuses progress, the rest succeed.
template <typename R>
R SlotResult(const char* szName) {
  const std::string strName = szName;
  NoteStartOrStop(strName);
  if constexpr (std::is_same_v<R, void*>) {
    if (strName.find("_Save") != std::string::npos) {
      const std::string strSave = CurrentSettings().strSave;
      if (strSave == "pending") return StartEndlessOperation();
      return strSave == "none" ? nullptr : StartOperation(strSave == "fail");
    }
    return StartOperation(false);
  } else if constexpr (std::is_same_v<R, bool>) {
    if (strName.find("_Start") != std::string::npos) return !CurrentSettings().bStartFails;
    return true;
  } else if constexpr (std::is_same_v<R, int32_t>) {
    if (strName.find("ServerStatus") != std::string::npos) return NextStatusOf(true);
    if (strName.find("ClientStatus") != std::string::npos) return NextStatusOf(false);
    return NextStatus();
  } else {
    return R{};  // strings: none
  }
}

template <typename F>
struct ResultOfT;
template <typename R, typename... A>
struct ResultOfT<R (*)(A...)> {
  using type = R;
};
template <typename F>
using ResultOf = typename ResultOfT<F>::type;

bool Wants(const Settings& settings, const char* szSlot) {
  return settings.bAllSlots || settings.setSlots.count(szSlot) != 0;
}

// A slot that journals its name and answers by its kind.
#define TEST_SLOT(pTable, field)                                     \
  if (Wants(settings, #field))                                       \
  pTable->field = [](auto...) -> ResultOf<decltype(pTable->field)> { \
    Journal(#field);                                                 \
    return SlotResult<ResultOf<decltype(pTable->field)>>(#field);    \
  }

// Operation slots with their own behaviour.
#define TEST_OPERATION_SLOTS(pTable, prefix)                                 \
  if (Wants(settings, #prefix "_GetOperationStatus"))                        \
    pTable->prefix##_GetOperationStatus = [](void* pvOperation) -> int32_t { \
      Journal(#prefix "_GetOperationStatus");                                \
      return PollOperation(pvOperation);                                     \
    };                                                                       \
  if (Wants(settings, #prefix "_FinishOperation"))                           \
  pTable->prefix##_FinishOperation = [](void* pvOperation) -> bool {         \
    Journal(#prefix "_FinishOperation");                                     \
    return FinishOperation(pvOperation);                                     \
  }

[[maybe_unused]] void FillTable(const Settings& settings, VLExtensionFuncs* pFuncs) {
  TEST_OPERATION_SLOTS(pFuncs, VX);
  TEST_SLOT(pFuncs, VX_StopClient);
  TEST_SLOT(pFuncs, VX_DestroyClient);
  TEST_SLOT(pFuncs, VX_GetClientStatus);
  TEST_SLOT(pFuncs, VX_GetClientData);
  TEST_SLOT(pFuncs, VX_GetClientAttrValue);
  TEST_SLOT(pFuncs, VX_SetClientResolution);
  TEST_SLOT(pFuncs, VX_SetClientAttrValue);
  TEST_SLOT(pFuncs, VX_StartServer);
  TEST_SLOT(pFuncs, VX_StopServer);
  TEST_SLOT(pFuncs, VX_DestroyServer);
  TEST_SLOT(pFuncs, VX_GetServerStatus);
  TEST_SLOT(pFuncs, VX_GetServerData);
  TEST_SLOT(pFuncs, VX_GetUserAttrValue);
  TEST_SLOT(pFuncs, VX_Join);
  TEST_SLOT(pFuncs, VX_Leave);
  TEST_SLOT(pFuncs, VX_Save);
  TEST_SLOT(pFuncs, VX_GetSaveResults);
  TEST_SLOT(pFuncs, VX_SetServerAttrValue);
  TEST_SLOT(pFuncs, VX_SetUserAttrValue);
  TEST_SLOT(pFuncs, VX_NotifySaveFinished);
  TEST_SLOT(pFuncs, VX_SetClientResolutionV3);
  TEST_SLOT(pFuncs, VX_GetClientAttrValueV4);
  TEST_SLOT(pFuncs, VX_GetServerDataV4);
  TEST_SLOT(pFuncs, VX_GetUserAttrValueV4);
  TEST_SLOT(pFuncs, VX_SetPocketIdV5);
  TEST_SLOT(pFuncs, VX_GetPocketIdV5);
  TEST_SLOT(pFuncs, VX_GetSaveResultsV6);
  TEST_SLOT(pFuncs, VX_StartServerV8);
  if (Wants(settings, "VX_GetServerDataV7"))
    pFuncs->VX_GetServerDataV7 = [](VXServer, VXServerDataV7* pData) -> bool {
      Journal("VX_GetServerDataV7");
      return FillServerData<VXChar>(pData);
    };
  if (Wants(settings, "VX_GetClientDataV4"))
    pFuncs->VX_GetClientDataV4 = [](VXClient, VXClientDataV4* pData) -> bool {
      Journal("VX_GetClientDataV4");
      return FillClientData<VXChar>(pData);
    };
  if (Wants(settings, "VX_GetServerAttrValueV4"))
    pFuncs->VX_GetServerAttrValueV4 = [](VXServer, const VXChar* szName, VXAttributeValueV4* pValue) -> bool {
      Journal("VX_GetServerAttrValueV4 " + Narrow(szName));
      SetValue<VXChar>(*pValue, "v4-" + Narrow(szName), "d4-" + Narrow(szName));
      return true;
    };
  if (Wants(settings, "VX_GetServerAttrValue"))
    pFuncs->VX_GetServerAttrValue = [](VXServer, const VXChar* szName) -> VXChar* {
      Journal("VX_GetServerAttrValue " + Narrow(szName));
      return T<VXChar>("base-" + Narrow(szName));
    };
#define TEST_START_CLIENT_V1(field, ...)                                                                  \
  if (Wants(settings, #field))                                                                            \
  pFuncs->field = [](VXClient, const VXPlayable*, const VXChar* szConnect, __VA_ARGS__,                   \
                     const ExtClientResolution* pRes, void*) -> bool {                                    \
    Journal(#field " connect=" + Narrow(szConnect) + " refresh=" + std::to_string(pRes->m_nRefreshRate)); \
    NoteStartOrStop(#field);                                                                              \
    return !CurrentSettings().bStartFails;                                                                \
  }
  TEST_START_CLIENT_V1(VX_StartClient, const VXChar*);
  TEST_START_CLIENT_V1(VX_StartClientV3, const VXChar*);
  TEST_START_CLIENT_V1(VX_StartClientV8, const VXChar*, const VXChar*);
#undef TEST_START_CLIENT_V1
}

[[maybe_unused]] void FillTable(const Settings& settings, VL2ExtensionFuncs* pFuncs) {
  TEST_OPERATION_SLOTS(pFuncs, VX2);
  if (Wants(settings, "VX2_StartClient"))
    pFuncs->VX2_StartClient = [](VX2Client pClient, const VX2Playable* pPlayable, const VX2Char* szConnect,
                                 const VX2Char* szPocketID, const VX2Char* szUserID, const ExtClientResolution* pRes,
                                 void* pvRenderParent) -> bool {
      const auto* pParent = static_cast<const ParentWindowData*>(pvRenderParent);
      Journal("VX2_StartClient connect=" + Narrow(szConnect) + " pocket=" + Narrow(szPocketID) +
              " user=" + Narrow(szUserID) + " size=" + std::to_string(pRes->m_nWidth) + "x" +
              std::to_string(pRes->m_nHeight) + " layers=" + std::to_string(pPlayable->m_nNumLayerPaths) +
              (pParent != nullptr
                   ? " parent=" + std::to_string(pParent->nKind) + (pParent->pvHandle != nullptr ? ",layer" : ",null")
                   : ""));
      const Settings current = CurrentSettings();
      if (current.nClientFailCode != 0 && g_pHost2 != nullptr)
        g_pHost2->VL2_SetClientFailErrorCode(g_pHost2->m_pvContext, pClient, current.nClientFailCode);
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_drawing.pParent = pParent;
        g_drawing.nWidth = pRes->m_nWidth;
        g_drawing.nHeight = pRes->m_nHeight;
        g_bClientStopped = false;
        g_bHasClient = true;
      }
      DrawFrame();
      // As a game with a render thread of its own: it draws from its start on, also while
      // its start is not yet reported done, until its client is destroyed.
      if (current.bPaint && !current.strPaintWhile.empty() && pParent != nullptr &&
          (pParent->nKind == PARENT_WINDOW_CORE_ANIMATION ||
           (pParent->nKind == PARENT_WINDOW_IOSURFACE && current.bFrameSurface)))
        g_paintLoop.Start(current.strPaintWhile);
      return !current.bStartFails;
    };
  // A stopped client draws no more frames.
  if (Wants(settings, "VX2_StopClient"))
    pFuncs->VX2_StopClient = [](VX2Client) -> bool {
      Journal("VX2_StopClient");
      g_stream.Stop();
      std::lock_guard<std::mutex> lock(g_mutex);
      g_bClientStopped = true;
      return true;
    };
  if (Wants(settings, "VX2_DestroyClient"))
    pFuncs->VX2_DestroyClient = [](VX2Client) -> bool {
      Journal("VX2_DestroyClient");
      ForgetDrawing();
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_bHasClient = false;
      }
      GiveBackHeldSave();
      return true;
    };
  TEST_SLOT(pFuncs, VX2_GetClientStatus);
  TEST_SLOT(pFuncs, VX2_GetClientAttrValue);
  // A new size is drawn at once; 0 by 0 (full screen) takes the screen's 800 by 600.
  if (Wants(settings, "VX2_SetClientResolution"))
    pFuncs->VX2_SetClientResolution = [](VX2Client, const ExtClientResolution* pRes) -> void* {
      Journal("VX2_SetClientResolution size=" + std::to_string(pRes->m_nWidth) + "x" + std::to_string(pRes->m_nHeight) +
              " fullscreen=" + (pRes->m_bIsFullscreen ? "1" : "0"));
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        const bool bScreen = pRes->m_nWidth == 0 && pRes->m_nHeight == 0;
        g_drawing.nWidth = bScreen ? 800 : pRes->m_nWidth;
        g_drawing.nHeight = bScreen ? 600 : pRes->m_nHeight;
      }
      DrawFrame();
      return StartOperation(false);
    };
  TEST_SLOT(pFuncs, VX2_SetClientAttrValue);
  // Without a client to give it back once destroyed, the held save goes back as the server stops.
  if (Wants(settings, "VX2_StopServer"))
    pFuncs->VX2_StopServer = [](VX2Server) -> bool {
      Journal("VX2_StopServer");
      g_saveRequests.LetGoOfServer();
      const bool bResult = SlotResult<bool>("VX2_StopServer");
      bool bHasClient = false;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        bHasClient = g_bHasClient;
      }
      if (!bHasClient) GiveBackHeldSave();
      return bResult;
    };
  if (Wants(settings, "VX2_DestroyServer"))
    pFuncs->VX2_DestroyServer = [](VX2Server) -> bool {
      Journal("VX2_DestroyServer");
      g_saveRequests.LetGoOfServer();
      return SlotResult<bool>("VX2_DestroyServer");
    };
  TEST_SLOT(pFuncs, VX2_GetServerStatus);
  TEST_SLOT(pFuncs, VX2_GetUserAttrValue);
  if (Wants(settings, "VX2_Join"))
    pFuncs->VX2_Join = [](VX2Server, const VX2Char* szUserName, const VX2Char* szUserID) -> void* {
      Journal("VX2_Join name=" + Narrow(szUserName) + " id=" + Narrow(szUserID));
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_vecJoined.emplace_back(Narrow(szUserName), Narrow(szUserID));
      }
      return StartOperation(false);
    };
  TEST_SLOT(pFuncs, VX2_Leave);
  // The save slot writes "game.sav" into the folder the host gives, as a game would.
  if (Wants(settings, "VX2_Save"))
    pFuncs->VX2_Save = [](VX2Server, const VX2Char* szSaveFolder) -> void* {
      const std::string strFolder = szSaveFolder != nullptr ? Narrow(szSaveFolder) : std::string();
      Journal("VX2_Save folder=" + strFolder);
      if (!strFolder.empty()) std::ofstream(strFolder + "/game.sav") << CurrentSettings().strSaveText;
      return SlotResult<void*>("VX2_Save");
    };
  TEST_SLOT(pFuncs, VX2_SetServerAttrValue);
  TEST_SLOT(pFuncs, VX2_SetUserAttrValue);
  if (Wants(settings, "VX2_NotifySaveFinished"))
    pFuncs->VX2_NotifySaveFinished = [](VX2Server, int nSaveID, ExtSaveResult eResult) -> bool {
      Journal("VX2_NotifySaveFinished id=" + std::to_string(nSaveID) + " result=" + std::to_string(eResult));
      return true;
    };
  // Setting the pocket ID can make the server ask to be suspended, as a game would.
  if (Wants(settings, "VX2_SetPocketId"))
    pFuncs->VX2_SetPocketId = [](VX2Server pServer, const VX2Char*) -> void* {
      Journal("VX2_SetPocketId");
      const std::string strSuspend = CurrentSettings().strSuspendOnID;
      if (!strSuspend.empty() && g_pHost2 != nullptr) {
        VX2DateTime objTime{};
        std::vector<int> vecFields;
        for (const std::string& strField : Split(strSuspend, ',')) vecFields.push_back(std::atoi(strField.c_str()));
        if (vecFields.size() == 6)
          objTime = VX2DateTime{vecFields[0], vecFields[1], vecFields[2], vecFields[3], vecFields[4], vecFields[5]};
        const bool bResult =
            g_pHost2->VL2_SuspendPocket(g_pHost2->m_pvContext, pServer, vecFields.size() == 6 ? &objTime : nullptr);
        Journal(std::string("VL2_SuspendPocket result=") + (bResult ? "1" : "0"));
      }
      if (CurrentSettings().bSaveRequestLoop) g_saveRequests.Start(pServer);
      return StartOperation(false);
    };
  TEST_SLOT(pFuncs, VX2_GetPocketId);
  if (Wants(settings, "VX2_StartServer"))
    pFuncs->VX2_StartServer = [](VX2Server pServer, const VX2Playable*, const VX2Char*, const VX2Char*) -> bool {
      Journal("VX2_StartServer");
      NoteStartOrStop("VX2_StartServer");
      const Settings current = CurrentSettings();
      if (current.nServerFailCode != 0 && g_pHost2 != nullptr)
        g_pHost2->VL2_SetServerFailErrorCode(g_pHost2->m_pvContext, pServer, current.nServerFailCode);
      if (current.bHoldSave && g_pHost2 != nullptr) {
        void* pvSave = g_pHost2->VL2_RequestSave(g_pHost2->m_pvContext, pServer, "held", "", 1);
        Journal(std::string("VL2_RequestSave held=") + (pvSave != nullptr ? "1" : "0"));
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pvHeldSave = pvSave;
      }
      return !current.bStartFails;
    };
  TEST_SLOT(pFuncs, VX2_HandleInputEvent);
  if (Wants(settings, "VX2_GetClientData"))
    pFuncs->VX2_GetClientData = [](VX2Client, VX2ClientData* pData) -> bool {
      Journal("VX2_GetClientData");
      return FillClientData<VX2Char>(pData);
    };
  if (Wants(settings, "VX2_GetServerData"))
    pFuncs->VX2_GetServerData = [](VX2Server, VX2ServerData* pData) -> bool {
      Journal("VX2_GetServerData");
      return FillServerData<VX2Char>(pData);
    };
  if (Wants(settings, "VX2_GetSaveResults"))
    pFuncs->VX2_GetSaveResults = [](VX2Server, void*, VX2SaveResults* pResults) -> bool {
      Journal("VX2_GetSaveResults layers=" + std::to_string(pResults->m_nNumLayers) +
              (pResults->m_arrLayers == nullptr ? " array=null" : ""));
      return FillSaveResults<VX2Char>(pResults);
    };
  if (Wants(settings, "VX2_GetServerAttrValue"))
    pFuncs->VX2_GetServerAttrValue = [](VX2Server, const VX2Char* szName, VX2AttributeValue* pValue) -> bool {
      Journal("VX2_GetServerAttrValue " + Narrow(szName));
      // "half" answers a value without its display text.
      pValue->m_szValue = T<VX2Char>("v-" + Narrow(szName));
      if (Narrow(szName) != "half") pValue->m_szDisplay = T<VX2Char>("d-" + Narrow(szName));
      return true;
    };
  TEST_SLOT(pFuncs, VX2_StartHeadlessClient);
  if (Wants(settings, "VX2_SetFrameRenderedCallbackV7") && !settings.bFrameAbsent)
    pFuncs->VX2_SetFrameRenderedCallbackV7 = [](VX2Client, FPtr_VX2Clbk_OnFrameRenderedV7 pfCallback,
                                                void* pvUser) -> bool {
      Journal("VX2_SetFrameRenderedCallbackV7");
      if (CurrentSettings().bFrameImmediate && pfCallback != nullptr) pfCallback(pvUser, nullptr);
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_drawing.pfCallback = pfCallback;
        g_drawing.pvCallbackUser = pvUser;
      }
      DrawFrame();
      if (CurrentSettings().bFrameStream) g_stream.Start();
      return true;
    };
}

// The module table as the module finds it: its size and whether all else is zero.
template <typename TTable>
std::string DescribeTable(const TTable* pTable) {
  const auto* pBytes = reinterpret_cast<const unsigned char*>(pTable);
  bool bZero = pTable->m_version == 0;
  for (size_t i = 8; i < sizeof(TTable); ++i) bZero = bZero && pBytes[i] == 0;
  return " size=" + std::to_string(pTable->m_size) + " zeroed=" + (bZero ? "1" : "0");
}

template <typename THost, typename TModule>
bool Init(const char* szName, THost* pHost, TModule* pModule, int nDefaultVersion) {
  const Settings settings = CurrentSettings();
  if constexpr (std::is_same_v<THost, VL2VelmoraFuncs>)
    g_pHost2 = pHost;
  else
    g_pHost = pHost;
  Journal(std::string(szName) + DescribeTable(pModule) + " host_size=" + std::to_string(pHost->m_size) +
          " host_version=" + std::to_string(pHost->m_version));
  if (!settings.bInitOk) return false;
  FillTable(settings, pModule);
  pModule->m_version = static_cast<uint32_t>(settings.nVersion >= 0 ? settings.nVersion : nDefaultVersion);
  return true;
}

}  // namespace

TEST_MODULE_EXPORT void VXTest_Configure(const char* szConfig) {
  Settings settings = Parse(szConfig);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = std::move(settings);
  g_strJournal.clear();
  g_nStatusIndex = 0;
  g_nServerStatusIndex = 0;
  g_nClientStatusIndex = 0;
  g_bClientStopped = false;
  g_bServerStopped = false;
  g_bHasClient = false;
  g_vecJoined.clear();
}

TEST_MODULE_EXPORT size_t VXTest_CopyJournal(char* pBuffer, size_t nSize) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (pBuffer != nullptr && nSize > 0) {
    const size_t nCopy = std::min(nSize - 1, g_strJournal.size());
    std::memcpy(pBuffer, g_strJournal.data(), nCopy);
    pBuffer[nCopy] = '\0';
  }
  return g_strJournal.size();
}

#ifdef TEST_MODULE_EXPORT_V2
TEST_MODULE_EXPORT bool VX2_Init(VL2VelmoraFuncs* pVLFuncs, VL2ExtensionFuncs* pVXFuncs) {
  if (!Init("VX2_Init", pVLFuncs, pVXFuncs, 9)) return false;
  const std::string strInitLog = CurrentSettings().strInitLog;
  if (!strInitLog.empty())
    pVLFuncs->VL2_Log(pVLFuncs->m_pvContext, 7, "VX2_Init", __FILE__, __LINE__, strInitLog.c_str());
  return true;
}
#endif

#ifdef TEST_MODULE_EXPORT_V2_CLEANUP
// A game's threads end in its cleanup, the last call it gets.
TEST_MODULE_EXPORT void VX2_Cleanup() {
  g_saveRequests.End();
  Journal("VX2_Cleanup");
}
#endif

#ifdef TEST_MODULE_EXPORT_V1
TEST_MODULE_EXPORT bool VX_Init(VLVelmoraFuncs* pVLFuncs, VLExtensionFuncs* pVXFuncs) {
  return Init("VX_Init", pVLFuncs, pVXFuncs, 8);
}

TEST_MODULE_EXPORT void VX_Cleanup() { Journal("VX_Cleanup"); }
#endif
