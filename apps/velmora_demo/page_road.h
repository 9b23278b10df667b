// The road a person takes in a browser, with the page host standing in for the browser:
// the plug-in's update page installs the product through the librarian service (its
// progress printed as it arrives), then the game page starts the game client, which plays
// the game; keys go to the page and PNG snapshots of it (the loading overlay, game frames
// before and after a key press) go to the output folder. Everything the pages started is
// ended before Run returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "apps/page_host/page_host.h"
#include "platform/render/live_window.h"
#include "platform/render/vl_image.h"

struct PageRoadInput {
  std::string strPluginPath;
  std::string strProgramDir;      // where the plug-in finds the librarian service and game client
  std::filesystem::path pageDir;  // the page's documents (update descriptor, pocket description)
  std::filesystem::path outDir;   // the snapshots
  std::string strProduct;
  std::string strRelease;
  std::string strPlayable;
  std::string strPlayableOwner;
  std::string strPlayableVersion;
  std::string strPointer;
  int nWarehousePort = 0;
  std::filesystem::path contentRoot;
  std::filesystem::path source;  // the published folder, to check the installed files against
  std::chrono::seconds tdBound{120};
  int nWidth = 480;
  int nHeight = 360;
  // Also shows the game page in a window of its own and hands it the person's mouse and
  // keys; after the automatic steps, play goes on until the window is closed.
  bool bLiveWindow = false;
};

class CPageRoad {
 public:
  explicit CPageRoad(PageRoadInput objInput) : m_input(std::move(objInput)) {}
  ~CPageRoad();

  bool Run();
  // The shared surfaces the game's frames came through (all gone once the game has ended).
  const std::set<uint32_t>& SurfaceIds() const { return m_setSurfaceIds; }

 private:
  bool OpenHost();
  bool Update();
  bool CheckInstalledFiles();
  bool Play();
  bool PlayLive();
  void CloseHost();
  // The game page as it is now, in the live window (when there is one).
  void ShowLive();

  // The page's scripting call, or nothing (with the reason printed) on a script error.
  std::optional<FB::variant> Call(const std::string& strId, const std::string& strMethod);
  bool CallIs(const std::string& strId, const std::string& strMethod, const FB::variant& expected);
  int64_t CallNumber(const std::string& strId, const std::string& strMethod);

  // The game page's overlay text, or nothing while no overlay shows.
  std::optional<std::string> OverlayText();
  // The id of the surface the game page shows, or nothing before the first frame.
  std::optional<uint32_t> ShownSurface();
  bool Snapshot(const std::string& strName, vl::CImage* pImage = nullptr);

  PageRoadInput m_input;
  std::unique_ptr<CPageHost> m_pHost;
  std::set<uint32_t> m_setSurfaceIds;
  std::unique_ptr<platform::CLiveWindow> m_pWindow;
};
