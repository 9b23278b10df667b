/*
 * Answers a page's questions about the player's version, the setup file's address and whether
 * content is installed. The page object hands its browser host to a scripting object, whose
 * constructor registers the script names. Both install-state calls take one path: arguments are
 * counted and turned into text, the first is checked as a folder name and loaded as a product, and
 * the rest are looked up in that product. Failing before the lookup gives "FAILED", so "MISSING"
 * means the product loaded but the item was not found in it. No product is kept between calls.
 */
#include "apps/plugin/velmora_version_check.h"

#include <vector>

#include "apps/plugin/player_version.h"
#include "apps/plugin/velmora_player.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/content_path.h"
#include "core/model/playable_ref.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"
#include "platform/plugin/plugin_event_map.h"

namespace {

// Scripts receive these texts as results, so a changed spelling changes what a page has to compare
// with.
const char* const kInstalled = "INSTALLED";
const char* const kMissing = "MISSING";
const char* const kFailed = "FAILED";
// The maker's download server.
const char* const kDownloadHost = "download.brackwatersoftware.com";

// The arguments as text (through wide text, as the page gave them); false with the
// conversion's message in strError.
bool ConvertArguments(const FB::VariantList& args, std::vector<CBWString>& vecOut, std::string& strError) {
  // A value that cannot become text throws, and the exception ends here as false. The arguments
  // before it are then already in vecOut, so a caller uses the vector only after true.
  try {
    for (const FB::variant& arg : args) vecOut.emplace_back(arg.convert_cast<std::wstring>());
    return true;
  } catch (const FB::bad_variant_cast& e) {
    strError = e.what();
    return false;
  }
}

// The installed product by a name that came from the page, loaded; null after a report
// or a log line. The name becomes a folder name, so it must be one plain path component.
CProductPtr LoadProductByName(const CBWString& strProductName) {
  CBWString strWhy;
  // This check has to stay ahead of CreateFromSystemContentDir, which is given the name unchanged.
  if (!IsSafeFolderName(strProductName, &strWhy)) {
    BW_LOG_ERROR(SPL, "Refused product name '%s': %s", strProductName.c_str(), strWhy.c_str());
    return nullptr;
  }
  CProductPtr spProduct = CProduct::CreateFromSystemContentDir(strProductName);
  if (BW_CREATE_FAILED(spProduct)) return nullptr;
  // A product that fails to load is dropped here, so callers report "FAILED" and not "MISSING".
  if (BW_CALL_FAILED(spProduct->LoadProduct(CProduct::LOAD_CONTINUE_ON_ERROR))) return nullptr;
  return spProduct;
}

// The script methods take only text arguments; a wrong count or a value that is not text
// is logged with the method's usage line.
bool ReadTextArguments(const FB::CatchAll& args, size_t nExpected, const char* szUsage,
                       std::vector<CBWString>& vecArgs) {
  // Once the count matches and the conversion succeeds, vecArgs has exactly nExpected entries,
  // which lets callers that pass in an empty vector index it without a check of their own.
  if (args.value.size() != nExpected) {
    BW_LOG_ERROR(SPL, "Expected %d arguments. Got %d. Usage: %s", static_cast<int>(nExpected),
                 static_cast<int>(args.value.size()), szUsage);
    return false;
  }
  std::string strError;
  if (!ConvertArguments(args.value, vecArgs, strError)) {
    BW_LOG_ERROR(SPL, "Error Converting Arguments: %sUsage: %s", strError.c_str(), szUsage);
    return false;
  }
  return true;
}

}  // namespace

VelmoraVersionCheck::~VelmoraVersionCheck() {
  // The reference to the scripting object goes first, before the host frees the objects it
  // retained.
  m_rootJSAPI.reset();
  if (m_host) m_host->freeRetainedObjects();
}

bool VelmoraVersionCheck::HandleEvent(FB::PluginEvent* pEvent, FB::PluginEventSource* pSource) {
  // Built once, on the first event, and shared by all instances; it holds member functions only,
  // so Dispatch is given the object to call them on.
  static const FB::PluginEventMap<VelmoraVersionCheck> kEventMap{
      FB::OnEvent(&VelmoraVersionCheck::onMouseDown),      FB::OnEvent(&VelmoraVersionCheck::onMouseUp),
      FB::OnEvent(&VelmoraVersionCheck::onMouseMove),      FB::OnEvent(&VelmoraVersionCheck::onWindowAttached),
      FB::OnEvent(&VelmoraVersionCheck::onWindowDetached),
  };
  return kEventMap.Dispatch(*this, pEvent, pSource);
}

FB::JSAPIPtr VelmoraVersionCheck::createJSAPI() { return std::make_shared<VelmoraVersionCheckAPI>(m_host); }

VelmoraVersionCheckAPI::VelmoraVersionCheckAPI(FB::BrowserHostPtr spHost) : m_spHost(std::move(spHost)) {
  registerMethod("isPlayerVersionSupported",
                 FB::make_method(this, &VelmoraVersionCheckAPI::Method_isPlayerVersionSupported));
  registerMethod("getPlayerVersion", FB::make_method(this, &VelmoraVersionCheckAPI::Method_getPlayerVersion));
  registerMethod("getPlayerSetupURL", FB::make_method(this, &VelmoraVersionCheckAPI::Method_getPlayerSetupURL));
  registerMethod("getReleaseInstallState",
                 FB::make_method(this, &VelmoraVersionCheckAPI::Method_getReleaseInstallState));
  registerMethod("getPlayableInstallState",
                 FB::make_method(this, &VelmoraVersionCheckAPI::Method_getPlayableInstallState));
}

bool VelmoraVersionCheckAPI::Method_isPlayerVersionSupported(const std::string& strRequired) {
  return IsPlayerVersionSupported(strRequired);
}

std::string VelmoraVersionCheckAPI::Method_getPlayerVersion() { return g_szPlayerVersion; }

std::string VelmoraVersionCheckAPI::Method_getPlayerSetupURL(const std::string& strVersion) {
  // Only builds text: version "2.0" ends in "VelmoraPlayerSetup-Win32-2.0.exe", and nothing is
  // fetched to see whether that file exists.
  return std::string("http://") + kDownloadHost + "/Velmora-Player/VelmoraPlayerSetup-Win32-" + strVersion + ".exe";
}

std::string VelmoraVersionCheckAPI::Method_getReleaseInstallState(const FB::CatchAll& args) {
  std::vector<CBWString> vecArgs;
  if (!ReadTextArguments(args, 2, "versioncheck.getReleaseInstallState(product_name, release_version)", vecArgs)) {
    return kFailed;
  }
  const CProductPtr spProduct = LoadProductByName(vecArgs[0]);
  if (!spProduct) return kFailed;
  return spProduct->GetRelease(CVLVersion(vecArgs[1])) ? kInstalled : kMissing;
}

std::string VelmoraVersionCheckAPI::Method_getPlayableInstallState(const FB::CatchAll& args) {
  std::vector<CBWString> vecArgs;
  if (!ReadTextArguments(args, 3, "versioncheck.getPlayableInstallState(product_name, release_version, playable_name)",
                         vecArgs)) {
    return kFailed;
  }
  const CProductPtr spProduct = LoadProductByName(vecArgs[0]);
  if (!spProduct) return kFailed;
  // The page supplies just a release version and a playable name; the other arguments are an empty
  // text, PLAYABLE_TYPE_COUNT and a default version. Resolve borrows the product, which spProduct
  // keeps alive for the call.
  CPlayableRef_Name objRef(CVLVersion(vecArgs[1]), CBWString(), PLAYABLE_TYPE_COUNT, vecArgs[2], CVLVersion());
  return objRef.Resolve(spProduct.get()) ? kInstalled : kMissing;
}
