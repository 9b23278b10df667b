// The plug-in's identity and its factory: page objects by MIME type.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/plugin/velmora_player.h"
#include "apps/plugin/velmora_pocket.h"
#include "apps/plugin/velmora_update_playable.h"
#include "apps/plugin/velmora_version_check.h"
#include "common/logging/log.h"
#include "platform/plugin/factory_base.h"

namespace {

// Each entry is a MIME type, a file extension and a description, separated by ':' and closed by
// ';', so neither sign may occur inside a field. The types are spelt again in the constants below,
// and a new one also needs its branch in createPlugin.
const char* const kMIMEList =
    "application/x-velmora-game:vpd:;application/x-velmora-update-playable:vud:;"
    "application/x-velmora-version-check:version:;";
const char* const kMimeGame = "application/x-velmora-game";
const char* const kMimeUpdatePlayable = "application/x-velmora-update-playable";
const char* const kMimeVersionCheck = "application/x-velmora-version-check";

// Keeps empty pieces, so there is one part more than there are separators: "a:b:" gives "a", "b"
// and an empty third part. An entry with nothing after its last ':' therefore still has the three
// fields getPluginDescription asks for.
std::vector<std::string> Split(const std::string& strText, char chSeparator) {
  std::vector<std::string> vecParts;
  size_t nStart = 0;
  while (true) {
    const size_t nEnd = strText.find(chSeparator, nStart);
    vecParts.push_back(strText.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart));
    if (nEnd == std::string::npos) break;
    nStart = nEnd + 1;
  }
  return vecParts;
}

class PluginFactory : public FB::FactoryBase {
 public:
  // Types are compared exactly, including case. An unknown one is logged and gets the inert
  // VelmoraPlayer, so the caller receives a page object and not null.
  FB::PluginCorePtr createPlugin(const std::string& strMimetype) override {
    if (strMimetype == kMimeGame) return std::make_shared<VelmoraPocket>();
    if (strMimetype == kMimeUpdatePlayable) return std::make_shared<VelmoraUpdatePlayable>();
    if (strMimetype == kMimeVersionCheck) return std::make_shared<VelmoraVersionCheck>();
    BW_LOG_ERROR(SPL, "Unexpected mimetype: '%s'", strMimetype.c_str());
    return std::make_shared<VelmoraPlayer>();
  }
  void globalPluginInitialize() override { VelmoraPlayer::StaticInitialize(); }
  void globalPluginDeinitialize() override { VelmoraPlayer::StaticDeinitialize(); }
};

}  // namespace

// Every caller shares one factory, made on the first call; call_once keeps simultaneous first
// calls from making two.
FB::FactoryBasePtr getFactoryInstance() {
  static std::once_flag s_once;
  static FB::FactoryBasePtr s_spFactory;
  std::call_once(s_once, [] { s_spFactory = std::make_shared<PluginFactory>(); });
  return s_spFactory;
}

namespace FB {

std::string getPluginName(const std::string&) { return "Velmora Player"; }

std::string getPluginMIMEDescription() { return kMIMEList; }

// The list is taken apart once, on the first call, and later calls only look up the map.
std::string getPluginDescription(const std::string& strMimetype) {
  static std::once_flag s_once;
  static std::map<std::string, std::string> s_mapDescriptions;
  std::call_once(s_once, [] {
    for (const std::string& strEntry : Split(kMIMEList, ';')) {
      const std::vector<std::string> vecFields = Split(strEntry, ':');
      if (vecFields.size() < 3) continue;  // the empty piece after the last ';'
      s_mapDescriptions[vecFields[0]] = vecFields[2];
    }
  });
  const auto it = s_mapDescriptions.find(strMimetype);
  return it == s_mapDescriptions.end() ? "Unknown Description" : it->second;
}

bool pluginGuiEnabled() { return true; }

}  // namespace FB
