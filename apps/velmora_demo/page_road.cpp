/*
 * Drives the plug-in's two pages from start to end: it writes the document each page needs, opens
 * the page in the host, polls it while the host's loop runs, and stops at the first step that
 * fails. Run chains the steps with short-circuiting, so their order is fixed: the host, the
 * update, the file check, the game, then the optional live play. The update page is watched
 * through its scripting methods, the game page through the JSON description of its layers and
 * through composed pictures. The steps share m_pHost, and ShownSurface gathers surface ids in
 * m_setSurfaceIds as a side effect of looking.
 */
#include "apps/velmora_demo/page_road.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include "apps/velmora_demo/demo_support.h"
#include "common/json/json.h"
#include "common/xml/xml_writer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMimeUpdate = "application/x-velmora-update-playable";
constexpr const char* kMimeGame = "application/x-velmora-game";
// The ids the host knows the two pages by; creating, scripting, input and destroying name a page
// with one of them.
constexpr const char* kUpdatePage = "update";
constexpr const char* kGamePage = "game";
// A key press as the browser reports it: the space bar.
constexpr unsigned int kKeyCode = 49;
constexpr unsigned int kKeyCharacter = ' ';

// An attribute value in double quotes, escaped as the XML writer escapes it.
std::string Escaped(const std::string& str) {
  // The names come from the input, so a quote or an ampersand in one would otherwise break the
  // document's markup.
  const CBWString strEscaped = CXMLWriter::EscapeForDQAttrValue(CBWString(str.data(), str.size()));
  return std::string(strEscaped.data(), strEscaped.size());
}

// Replaces the whole file, so a longer document from an earlier run leaves no tail behind; a path
// that cannot be opened gives false.
bool WriteText(const fs::path& path, const std::string& strText) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << strText;
  return static_cast<bool>(out);
}

// The colour most pixels of the picture have that is neither the game's background nor the
// page's white: the ball's; 0 when there is none.
uint32_t BallColour(const vl::CImage& image) {
  std::map<uint32_t, size_t> mapCount;
  for (int32_t y = 0; y < image.nHeight; ++y) {
    for (int32_t x = 0; x < image.nWidth; ++x) {
      const uint8_t* p = image.Pixel(x, y);
      // The first byte goes highest: 0xff, 0x80, 0x00 becomes 0xff8000, the form the two excluded
      // colours are written in.
      const uint32_t uColour = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      if (uColour != 0x182030u && uColour != 0xffffffu) ++mapCount[uColour];
    }
  }
  uint32_t uBest = 0;
  size_t nBest = 0;
  // The map runs in ascending colour order and only a strictly larger count wins, so of two
  // equally frequent colours the numerically smaller one is chosen.
  for (const auto& [uColour, nCount] : mapCount) {
    if (nCount > nBest) {
      uBest = uColour;
      nBest = nCount;
    }
  }
  return uBest;
}

// Redraws one terminal line: the carriage return goes back to its start, and as no newline
// follows, the output is flushed by hand. Update ends the line once its wait is over.
void PrintProgress(int64_t nProgress, int64_t nDownloaded, int64_t nToDownload, int64_t nInstalled,
                   int64_t nToInstall) {
  constexpr int kWidth = 30;
  // The bar is clamped, the printed percentage is not: 50 gives 50 * 30 / 100 = 15 marks, 99 gives
  // 29 because the division truncates, and the -1 of a failed call gives an empty bar.
  const int nFilled = static_cast<int>(std::clamp<int64_t>(nProgress, 0, 100) * kWidth / 100);
  std::printf("\r  [%s%s] %3lld%%  downloaded %lld/%lld B, installed %lld/%lld B",
              std::string(static_cast<size_t>(nFilled), '#').c_str(),
              std::string(static_cast<size_t>(kWidth - nFilled), '.').c_str(), static_cast<long long>(nProgress),
              static_cast<long long>(nDownloaded), static_cast<long long>(nToDownload),
              static_cast<long long>(nInstalled), static_cast<long long>(nToInstall));
  std::fflush(stdout);
}

}  // namespace

// Ends the host if Run has not done so; after Run this finds no host and does nothing.
CPageRoad::~CPageRoad() { CloseHost(); }

// Errors in making the folders are not checked here; a missing folder shows when the first file in
// it cannot be written. CloseHost follows whether or not the steps succeeded, so a host left by a
// failed step is shut down too.
bool CPageRoad::Run() {
  std::error_code ec;
  fs::create_directories(m_input.pageDir, ec);
  fs::create_directories(m_input.outDir, ec);
  const bool bOk = OpenHost() && Update() && CheckInstalledFiles() && Play() && PlayLive();
  CloseHost();
  return bOk;
}

// When the window cannot be opened the host stays set, and Run's CloseHost ends it. Without
// bLiveWindow m_pWindow stays null, which is what ShowLive and PlayLive test.
bool CPageRoad::OpenHost() {
  CPageHost::Options objOptions;
  objOptions.strPluginPath = m_input.strPluginPath;
  objOptions.strProgramDir = m_input.strProgramDir;
  std::string strError;
  m_pHost = CPageHost::Create(objOptions, strError);
  if (!m_pHost) {
    demo::Fail("the page host cannot load the plug-in: " + strError);
    return false;
  }
  std::printf("\nThe page host loaded %s\n", m_input.strPluginPath.c_str());
  if (m_input.bLiveWindow) {
    m_pWindow =
        platform::CLiveWindow::Open("Velmora: " + m_input.strProduct, m_input.nWidth, m_input.nHeight, strError);
    if (!m_pWindow) {
      demo::Fail("cannot open the live window: " + strError);
      return false;
    }
    // Ctrl+C ends the play as closing the window does, and everything is still shut down.
    m_pHost->RunLoop().HandleStopSignals();
    std::printf("A window shows the game page once it opens\n");
  }
  return true;
}

// Waits twice, each time for up to tdBound: until the page is ready, then until it has finished.
// The totals for the progress line are read in between, and startUpdating is called only on a page
// that has said it is ready.
bool CPageRoad::Update() {
  std::printf("\n1. The update page (%s) installs the product through the librarian service\n", kMimeUpdate);
  const fs::path vud = m_input.pageDir / "sample.vud";
  const std::string strVud = "<?xml version=\"1.0\"?>\n<update>\n  <product name=\"" + Escaped(m_input.strProduct) +
                             "\"/>\n  <playable type=\"standard\" name=\"" + Escaped(m_input.strPlayable) +
                             "\"/>\n  <content_warehouse server=\"127.0.0.1\" port=\"" +
                             std::to_string(m_input.nWarehousePort) + "\"/>\n  <pointer value=\"" +
                             Escaped(m_input.strPointer) + "\"/>\n</update>\n";
  if (!WriteText(vud, strVud)) {
    demo::Fail("cannot write the update descriptor " + vud.string());
    return false;
  }
  std::string strError;
  if (!m_pHost->CreatePage(kUpdatePage, kMimeUpdate, {{"data", FB::variant("file://" + vud.string())}}, strError) ||
      !m_pHost->AttachWindow(kUpdatePage, 300, 20)) {
    demo::Fail("cannot open the update page: " + strError);
    return false;
  }
  const auto tdBound = std::chrono::duration_cast<std::chrono::milliseconds>(m_input.tdBound);
  bool bFailed = false;
  const bool bReady = m_pHost->RunUntil(
      [&] {
        // Errors are asked for first, so a page that is both ready and failed ends as a failure. A
        // scripting call that itself fails reads as false, so the polling goes on until the bound.
        bFailed = CallIs(kUpdatePage, "hasErrors", true);
        return bFailed || CallIs(kUpdatePage, "isReady", true);
      },
      tdBound);
  if (!bReady || bFailed) {
    demo::Fail(bFailed ? "the update page reports an error" : "the update page never became ready");
    return false;
  }
  const int64_t nToDownload = CallNumber(kUpdatePage, "getBytesToDownload");
  const int64_t nToInstall = CallNumber(kUpdatePage, "getBytesToInstall");
  std::printf("  ready: %lld bytes to download, %lld to install; update needed: %s\n",
              static_cast<long long>(nToDownload), static_cast<long long>(nToInstall),
              CallIs(kUpdatePage, "shouldUpdate", true) ? "yes" : "no");
  if (!CallIs(kUpdatePage, "startUpdating", true)) {
    demo::Fail("the update page refused to start updating");
    return false;
  }
  // No real figure is -1, so the first poll prints; after that the line is redrawn only when the
  // progress or the sum of the bytes changes, not on each poll.
  int64_t nShown = -1;
  int64_t nShownBytes = -1;
  bool bFinished = false;
  // The wait's own result is not needed: bFinished and bFailed keep the last poll's answers, and
  // both being false afterwards means the time ran out.
  m_pHost->RunUntil(
      [&] {
        const int64_t nProgress = CallNumber(kUpdatePage, "getProgress");
        const int64_t nDownloaded = CallNumber(kUpdatePage, "getBytesDownloaded");
        const int64_t nInstalled = CallNumber(kUpdatePage, "getBytesInstalled");
        if (nProgress != nShown || nDownloaded + nInstalled != nShownBytes) {
          PrintProgress(nProgress, nDownloaded, nToDownload, nInstalled, nToInstall);
          nShown = nProgress;
          nShownBytes = nDownloaded + nInstalled;
        }
        bFailed = CallIs(kUpdatePage, "hasErrors", true);
        bFinished = CallIs(kUpdatePage, "hasFinished", true);
        return bFailed || bFinished;
      },
      tdBound);
  std::printf("\n");
  if (!bFinished || bFailed) {
    demo::Fail(bFailed ? "the update failed" : "the update did not finish in time");
    return false;
  }
  std::printf("  installed (progress %lld%%)\n", static_cast<long long>(CallNumber(kUpdatePage, "getProgress")));
  // The page goes, and with it its petition at the librarian.
  m_pHost->DestroyPage(kUpdatePage);
  return true;
}

// Compares the files found below contentRoot with the source folder. It relies on Update having
// returned true, which means the page has reported the installation finished.
bool CPageRoad::CheckInstalledFiles() {
  std::printf("\n2. The installed files, against the published folder %s\n", m_input.source.c_str());
  if (!demo::CheckAgainstSource(m_input.source, demo::FilesBelow(m_input.contentRoot))) {
    demo::Fail("the installed files differ from the published ones");
    return false;
  }
  return true;
}

// Takes the game page through its states in order: loading overlay, running game, moving ball, new
// colour on a key press. The waits for a state also refresh the live window, and a state that is
// not reached ends the road with false.
bool CPageRoad::Play() {
  std::printf("\n3. The game page (%s) starts the game client, which plays the game\n", kMimeGame);
  const fs::path vpd = m_input.pageDir / "sample.vpd";
  const std::string strVpd =
      "<pocket id=\"demo-pocket\"><product file=\"" + Escaped(m_input.strProduct) + "/product.xml\" name=\"" +
      Escaped(m_input.strProduct) + "\" release=\"" + Escaped(m_input.strRelease) + "\"/><playable owner=\"" +
      Escaped(m_input.strPlayableOwner) + "\" type=\"standard\" name=\"" + Escaped(m_input.strPlayable) +
      "\" version=\"" + Escaped(m_input.strPlayableVersion) +
      "\"/><options locale=\"en\"/><server/><client user-id=\"demo-player\" width=\"" + std::to_string(m_input.nWidth) +
      "\" height=\"" + std::to_string(m_input.nHeight) + "\" fullscreen=\"false\"/></pocket>\n";
  if (!WriteText(vpd, strVpd)) {
    demo::Fail("cannot write the pocket description " + vpd.string());
    return false;
  }
  std::string strError;
  if (!m_pHost->CreatePage(kGamePage, kMimeGame, {{"data", FB::variant("file://" + vpd.string())}}, strError) ||
      !m_pHost->AttachWindow(kGamePage, m_input.nWidth, m_input.nHeight)) {
    demo::Fail("cannot open the game page: " + strError);
    return false;
  }
  const auto tdBound = std::chrono::duration_cast<std::chrono::milliseconds>(m_input.tdBound);

  std::optional<std::string> overlay;
  // The assignment inside the condition keeps the text that ended the wait, so it can be printed
  // here and compared with later texts below.
  if (!m_pHost->RunUntil(
          [&] {
            ShowLive();
            return (overlay = OverlayText()).has_value();
          },
          tdBound)) {
    demo::Fail("the game page showed no overlay");
    return false;
  }
  std::printf("  overlay: \"%s\"\n", overlay->c_str());
  if (!Snapshot("1-loading.png")) return false;

  // The overlay goes once the game runs and its first frame is on the page; another text
  // on it tells why the game cannot run.
  const std::string strLoading = *overlay;
  // No overlay and a surface present is success. A changed text ends the wait early, and the test
  // of overlay after it turns that into a failure; at the bound the wait itself fails. A missing
  // overlay is not enough alone, since OverlayText also returns nothing when the layers cannot be
  // read.
  if (!m_pHost->RunUntil(
          [&] {
            ShowLive();
            overlay = OverlayText();
            return (overlay && *overlay != strLoading) || (!overlay && ShownSurface().has_value());
          },
          tdBound) ||
      overlay) {
    demo::Fail("the game did not start" + (overlay ? ": the page shows \"" + *overlay + "\"" : std::string()));
    return false;
  }
  std::printf("  the game runs; its frames arrive through a shared surface\n");
  m_pHost->RunFor(500ms);
  vl::CImage before;
  if (!Snapshot("2-game.png", &before)) return false;
  m_pHost->RunFor(400ms);
  vl::CImage later;
  if (!Snapshot("3-game-later.png", &later)) return false;
  // The whole pictures are compared, taken with 400 ms of loop time between them, so one differing
  // pixel value counts as movement.
  if (later.pixels == before.pixels) {
    demo::Fail("the ball did not move between two frames");
    return false;
  }
  std::printf("  the ball moves\n");

  // Each key press gives the ball the next colour.
  uint32_t uColour = BallColour(later);
  for (int nPress = 1; nPress <= 3; ++nPress) {
    if (!m_pHost->InjectKey(kGamePage, CPageHost::KeyKind::kDown, kKeyCode, kKeyCharacter) ||
        !m_pHost->InjectKey(kGamePage, CPageHost::KeyKind::kUp, kKeyCode, kKeyCharacter)) {
      demo::Fail("the game page did not take the key");
      return false;
    }
    vl::CImage after;
    // Starting from the old colour makes a picture that cannot be composed read as no change, and
    // 0 is refused because it means no ball was found. With 0xff8000 before the press, polls
    // giving 0xff8000 or 0 keep waiting, while 0x00ff00 ends the wait.
    uint32_t uNew = uColour;
    m_pHost->RunUntil(
        [&] {
          std::string strComposeError;
          if (m_pHost->ComposeWindow(kGamePage, after, strComposeError)) uNew = BallColour(after);
          ShowLive();
          return uNew != uColour && uNew != 0;
        },
        10s);
    std::printf("  key press %d: the ball's colour #%06x -> #%06x\n", nPress, static_cast<unsigned>(uColour),
                static_cast<unsigned>(uNew));
    if (uNew == uColour || uNew == 0) {
      demo::Fail("the key press did not change the ball's colour");
      return false;
    }
    // The next press is judged against the colour this one produced, so each press must cause a
    // change of its own.
    uColour = uNew;
    if (nPress == 1 && !Snapshot("4-after-key.png")) return false;
  }
  ShownSurface();  // notes the surface of the last frame too
  return true;
}

// Without a window this succeeds at once, so an automatic run counts as complete. Otherwise each
// pass hands the window's events to the game page, lets the host run and shows the new picture. It
// ends when TakeEvents returns false or a stop signal has arrived, and both count as success.
bool CPageRoad::PlayLive() {
  if (!m_pWindow) return true;
  std::printf("  the game page is in a window: play with the mouse and the keys, close the window to end\n");
  std::vector<platform::CLiveWindow::Event> vecEvents;
  using Kind = platform::CLiveWindow::Event::Kind;
  while (m_pWindow->TakeEvents(vecEvents) && m_pHost->RunLoop().StopSignal() == 0) {
    for (const platform::CLiveWindow::Event& e : vecEvents) {
      switch (e.eKind) {
        case Kind::kMouseDown:
          m_pHost->InjectMouse(kGamePage, CPageHost::MouseKind::kDown, e.nX, e.nY, e.nButton);
          break;
        case Kind::kMouseUp:
          m_pHost->InjectMouse(kGamePage, CPageHost::MouseKind::kUp, e.nX, e.nY, e.nButton);
          break;
        case Kind::kMouseMove:
          m_pHost->InjectMouse(kGamePage, CPageHost::MouseKind::kMove, e.nX, e.nY);
          break;
        case Kind::kScroll:
          m_pHost->InjectMouse(kGamePage, CPageHost::MouseKind::kScroll, e.nX, e.nY, e.nButton);
          break;
        case Kind::kKeyDown:
          m_pHost->InjectKey(kGamePage, CPageHost::KeyKind::kDown, e.uKeyCode, e.uCharacter);
          break;
        case Kind::kKeyUp:
          m_pHost->InjectKey(kGamePage, CPageHost::KeyKind::kUp, e.uKeyCode, e.uCharacter);
          break;
      }
    }
    // Emptied so that no event is delivered again in the next pass; the 16 ms of loop time then
    // hold this to about 60 passes a second.
    vecEvents.clear();
    m_pHost->RunFor(16ms);
    ShowLive();
    // Called for its side effect: a surface the game changes to during play is recorded as well.
    ShownSurface();
  }
  std::printf("  the play has ended\n");
  return true;
}

// Does nothing without a window, so the waits in Play can call it unconditionally. A picture that
// cannot be composed is skipped without a message, and the next call tries again.
void CPageRoad::ShowLive() {
  if (!m_pWindow) return;
  vl::CImage image;
  std::string strError;
  if (m_pHost->ComposeWindow(kGamePage, image, strError))
    m_pWindow->Show(image.pixels.data(), image.nWidth, image.nHeight);
}

// Both page ids are passed whether or not the page still exists: after a successful Update the
// update page is already gone, and after an early failure the game page was never made. Resetting
// the host at the end makes a second call return at once.
void CPageRoad::CloseHost() {
  if (!m_pHost) return;
  // The game page tells its game client to quit; the host's end forgets every petition.
  m_pHost->DestroyPage(kGamePage);
  m_pHost->DestroyPage(kUpdatePage);
  // The loop runs on a little so that what the pages' ends set going can be handled while the host
  // still exists.
  m_pHost->RunFor(200ms);
  m_pHost.reset();
}

// Calls the method without arguments. The value is used only when bOk is set, so callers get
// either a real answer or nothing.
std::optional<FB::variant> CPageRoad::Call(const std::string& strId, const std::string& strMethod) {
  const CPageHost::CallResult objResult = m_pHost->Call(strId, strMethod, {});
  if (!objResult.bOk) {
    demo::Fail(strMethod + ": " + objResult.strError);
    return std::nullopt;
  }
  return objResult.value;
}

// False means either a different value or a failed call; the two differ only in the message Call
// prints.
bool CPageRoad::CallIs(const std::string& strId, const std::string& strMethod, const FB::variant& expected) {
  const std::optional<FB::variant> value = Call(strId, strMethod);
  return value && *value == expected;
}

// A failed call gives -1, which the callers print or compare like any other number.
int64_t CPageRoad::CallNumber(const std::string& strId, const std::string& strMethod) {
  const std::optional<FB::variant> value = Call(strId, strMethod);
  return value ? value->convert_cast<int64_t>() : -1;
}

// Looks exactly two levels below the root and returns the first text layer's string. Nothing is
// also the answer when the description is unavailable or has no sublayers, so it does not prove
// that the page is past loading.
std::optional<std::string> CPageRoad::OverlayText() {
  const std::optional<std::string> strTree = m_pHost->DescribeLayers(kGamePage);
  if (!strTree) return std::nullopt;
  // Parsing without exceptions turns malformed text into a value that is not an object, which the
  // next check rejects. That check must also come before the lookup, because a const tree cannot
  // add a missing key.
  const json::Value tree = json::Value::parse(*strTree, nullptr, false);
  if (!tree.is_object() || !tree.contains("sublayers")) return std::nullopt;
  for (const json::Value& layer : tree["sublayers"]) {
    if (!layer.contains("sublayers")) continue;
    for (const json::Value& sub : layer["sublayers"])
      if (sub.value("kind", "") == "text" && sub.contains("text") && sub["text"].is_string())
        return sub["text"].get<std::string>();
  }
  return std::nullopt;
}

// Considers only the root's direct sublayers and takes the first surface layer that has a surface
// and an unsigned id. The id is recorded before it is returned, and the set keeps a repeated id
// once, so callers may ignore the result.
std::optional<uint32_t> CPageRoad::ShownSurface() {
  const std::optional<std::string> strTree = m_pHost->DescribeLayers(kGamePage);
  if (!strTree) return std::nullopt;
  const json::Value tree = json::Value::parse(*strTree, nullptr, false);
  if (!tree.is_object() || !tree.contains("sublayers")) return std::nullopt;
  for (const json::Value& layer : tree["sublayers"]) {
    if (layer.value("kind", "") != "surface" || !layer.value("has_surface", false)) continue;
    if (!layer.contains("surface_id") || !layer["surface_id"].is_number_unsigned()) continue;
    const uint32_t uId = static_cast<uint32_t>(layer["surface_id"].get<uint64_t>());
    m_setSurfaceIds.insert(uId);
    return uId;
  }
  return std::nullopt;
}

// Saves the page as a PNG and, when pImage is given, also composes it into memory for the pixel
// checks in Play. If either fails the result is false; otherwise the surface now shown is recorded
// too.
bool CPageRoad::Snapshot(const std::string& strName, vl::CImage* pImage) {
  const fs::path path = m_input.outDir / strName;
  std::string strError;
  if (!m_pHost->SaveSnapshot(kGamePage, path.string(), strError) ||
      (pImage != nullptr && !m_pHost->ComposeWindow(kGamePage, *pImage, strError))) {
    demo::Fail("cannot save the snapshot " + path.string() + ": " + strError);
    return false;
  }
  ShownSurface();
  std::printf("  snapshot %s\n", path.c_str());
  return true;
}
