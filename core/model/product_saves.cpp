// The saves and mods of a product: where they live by the saves location, loading them
// into a loaded product, writing saves kept in the user folder, and building the product
// that holds one new save.
#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/mod_playable_xml_parser.h"
#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/save_playable_xml_parser.h"
#include "core/content_files/save_playable_xml_writer.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/model/save_playable_desc.h"
#include "core/model/saving_playable_log.h"

// Maps a product name to the versions at which its saves stop matching earlier ones; read under
// ms_mutexSaveBreakingReleases.
CProduct::SaveBreakingReleaseMap CProduct::ms_mapSaveBreakingReleases;
std::recursive_mutex CProduct::ms_mutexSaveBreakingReleases;

namespace {

// The folder part of a file path: '/a/b/c.xml' gives '/a/b'. The result is empty when fs_to_path
// refuses the text, and also for a bare file name, which has no parent part.
CBWString ParentFolder(const CBWString& rStrPath) {
  std::filesystem::path path;
  if (!fs_to_path(rStrPath, path)) return CBWString();
  return fs_to_string(path.parent_path());
}

}  // namespace

// ---- Where saves live

// 5 is an older name of 4 and behaves the same everywhere.
bool CProduct::IsSavesInProductSubdirectory(int nLocation) {
  return nLocation == SAVES_IN_PRODUCT_SUBDIRECTORY || nLocation == 5;
}

bool CProduct::GetSavesDirectory(const CBWString& rStrProductFile, const CBWString& rStrProductName,
                                 CBWString& rStrSavesDirectory) {
  const int nLocation = ms_eSavesLocation.load();
  switch (nLocation) {
    case SAVES_IN_PRODUCT_FILE:
    case SAVES_IN_CONTENT_WAREHOUSE:
    case SAVES_IN_OWN_DIR:
      rStrSavesDirectory = ParentFolder(rStrProductFile);
      return true;
    case SAVES_IN_USER_DIR:
      return GetUserSavesDirectory(rStrProductName, rStrSavesDirectory);
    case SAVES_IN_PRODUCT_SUBDIRECTORY:
    case 5:
      rStrSavesDirectory = CContentFolderNames::SavesFolder(ParentFolder(rStrProductFile));
      return !rStrSavesDirectory.empty();
    default:
      BW_LOG_ERROR(VELMORA, "Unexpected saves location %d", nLocation);
      return false;
  }
}

bool CProduct::GetSavesDirectory(CBWString& rStrSavesDirectory) const {
  return GetSavesDirectory(GetFullFilename(), m_strName, rStrSavesDirectory);
}

// Two versions share saves when no breaking version separates them. With breaks {2.0, 3.0},
// versions 2.0 and 2.5 both have 3.0 as the next break above and match; 1.9 has 2.0, so 1.9 and
// 2.0 do not. A breaking version itself thus belongs to the newer side. Above the last break both
// searches give end(), which also compares equal.
bool CProduct::AreSavesCompatible(const CBWString& rStrProductName, const CVLVersion& objVersionA,
                                  const CVLVersion& objVersionB) {
  // Held until the return, because setBreaking refers into the map and the compared iterators must
  // not see the set change.
  std::lock_guard<std::recursive_mutex> lock(ms_mutexSaveBreakingReleases);
  const auto it = ms_mapSaveBreakingReleases.find(rStrProductName);
  if (it == ms_mapSaveBreakingReleases.end()) return true;
  const std::set<CVLVersion>& setBreaking = it->second;
  // The first breaking version above each side: saves of both sides match when they agree.
  return setBreaking.upper_bound(objVersionA) == setBreaking.upper_bound(objVersionB);
}

// ---- Loading

bool CProduct::LoadSaves() {
  if (BW_CHECK_FAILED(m_bIsLoaded)) return false;
  // The count of refused saves is dropped here; the result of ReadSaves alone decides whether
  // m_bSavesLoaded is set.
  size_t nRefused = 0;
  if (!ReadSaves(nRefused)) return false;
  m_bSavesLoaded = true;
  return true;
}

// Saves are read only if ReadThrough succeeds on the given folder. Unlike LoadSaves this neither
// checks m_bIsLoaded nor sets m_bSavesLoaded, and it hands the refused count back.
bool CProduct::ReadSavesIn(const platform::HeldFolder& rProductFolder, size_t& rnRefused) {
  rnRefused = 0;
  return ReadThrough(rProductFolder) && ReadSaves(rnRefused);
}

bool CProduct::ReadSaves(size_t& rnRefused) {
  rnRefused = 0;
  const int nLocation = ms_eSavesLocation.load();
  if (nLocation == SAVES_IN_PRODUCT_FILE || nLocation == SAVES_IN_CONTENT_WAREHOUSE || nLocation == SAVES_IN_OWN_DIR)
    return true;
  CBWString strSavesDirectory;
  if (BW_CALL_FAILED(GetSavesDirectory(strSavesDirectory))) return false;
  if (IsSavesInProductSubdirectory(nLocation)) {
    // Stays set through the parse and the link pass, and is cleared before bRead is tested, so a
    // failed parse does not leave it set.
    m_bReadingEverySave = true;
    // With m_spReadFolder present the parse goes through that folder object, otherwise through the
    // path. The user folder parser further down takes no count, so rnRefused stays zero there.
    const bool bRead =
        m_spReadFolder ? CProductSaveXMLParser::ParseSavesFolderIn(*m_spReadFolder, strSavesDirectory,
                                                                   shared_from_this(), rnRefused)
                       : CProductSaveXMLParser::ParseSavesDirectory(strSavesDirectory, shared_from_this(), rnRefused);
    // Every save there has been read: the links between them are made from what was read.
    const ReleaseVec vecReleases = m_vecReleases;
    // Walks a copy of the list, so a change to m_vecReleases while links are resolved cannot
    // invalidate the loop. The pass also runs after a failed parse and covers what was added
    // before the failure.
    for (const CReleasePtr& spRelease : vecReleases)
      if (spRelease) spRelease->ResolveSavedFromPlayables();
    m_bReadingEverySave = false;
    if (!bRead) {
      BW_REPORT(ReportCallFailed, "CProductSaveXMLParser::ParseSavesDirectory(strSavesDirectory, shared_from_this())");
      return false;
    }
  } else if (!CSavePlayableXMLParser::ParseSavesDirectory(strSavesDirectory, shared_from_this())) {
    BW_REPORT(ReportCallFailed, "CSavePlayableXMLParser::ParseSavesDirectory(strSavesDirectory, shared_from_this())");
    return false;
  }
  return true;
}

// Mods do not follow the saves location: their folder comes from GetUserModsDirectory, which takes
// a per-product override or else builds the path from the user data folder. m_bModsLoaded is set
// only after a successful parse.
bool CProduct::LoadMods() {
  if (BW_CHECK_FAILED(m_bIsLoaded)) return false;
  CBWString strModsDirectory;
  if (!GetUserModsDirectory(m_strName, strModsDirectory)) {
    BW_REPORT(ReportCallFailed, "GetModsDirectory(strModsDirectory)");
    return false;
  }
  if (!CModPlayableXMLParser::ParseModsDirectory(strModsDirectory, shared_from_this())) {
    BW_REPORT(ReportCallFailed, "CModPlayableXMLParser::ParseModsDirectory(strModsDirectory, shared_from_this())");
    return false;
  }
  m_bModsLoaded = true;
  return true;
}

// Reads a single save, picked by its hash, with the same choice between m_spReadFolder and the
// path as ReadSaves. It leaves m_bSavesLoaded alone, since other saves may still be unread, and
// runs no link pass.
bool CProduct::LoadSavePlayableFromHash(const CBWString& rStrPlayableHash) {
  if (BW_CHECK_FAILED(m_bIsLoaded)) return false;
  if (BW_CHECK_FAILED(!rStrPlayableHash.empty())) return false;
  CBWString strSavesDirectory;
  if (BW_CALL_FAILED(GetSavesDirectory(strSavesDirectory))) return false;
  const bool bRead = m_spReadFolder ? CProductSaveXMLParser::ParseSavePlayableIn(*m_spReadFolder, strSavesDirectory,
                                                                                 rStrPlayableHash, shared_from_this())
                                    : CProductSaveXMLParser::ParseSavePlayableDirectory(
                                          strSavesDirectory, rStrPlayableHash, shared_from_this());
  if (!bRead) {
    BW_REPORT(ReportCallFailed,
              "CProductSaveXMLParser::ParseSavePlayableDirectory(strSavesDirectory, rStrPlayableHash, "
              "shared_from_this())");
    return false;
  }
  return true;
}

// Looks for the folder of one save without parsing it; the folder found is discarded. At the other
// saves locations the answer is false without a search.
bool CProduct::HasSaveFolder(const CBWString& rStrPlayableHash) const {
  if (!IsSavesInProductSubdirectory(ms_eSavesLocation.load())) return false;
  CBWString strSavesDirectory;
  CBWString strFolder;
  if (!GetSavesDirectory(strSavesDirectory)) return false;
  if (m_spReadFolder)
    return CProductSaveXMLParser::FindSaveFolderIn(*m_spReadFolder, strSavesDirectory, rStrPlayableHash, strFolder);
  return CContentFolderNames::FindSaveFolder(strSavesDirectory, rStrPlayableHash, strFolder);
}

// ---- Writing saves kept in the user folder

bool CProduct::WriteSaves() {
  if (BW_CHECK_FAILED(!m_strName.empty())) return false;
  // Keeps a product from leaving saves in the user folder while the current setting makes
  // ReadSaves look elsewhere.
  if (BW_CHECK_FAILED(ms_eSavesLocation == SAVES_IN_USER_DIR)) return false;
  CBWString strSavesDirectory;
  if (BW_CALL_FAILED(GetUserSavesDirectory(m_strName, strSavesDirectory))) return false;
  if (BW_CALL_FAILED(CSavePlayableXMLWriter::WriteSavesDirectory(this, strSavesDirectory))) return false;
  return true;
}

// The three pointers are used without a null check, so callers check them first, as
// CreateSavePlayableProduct does.
void LogSavingPlayable(const CProductPtr& spProduct, const CReleasePtr& spRelease, const CPlayablePtr& spPlayable) {
  BW_LOG_INFO(VELMORA, "----- Saving Playable -----");
  BW_LOG_INFO(VELMORA, "Product:          %s", spProduct->GetName().c_str());
  BW_LOG_INFO(VELMORA, "Release:          %s", spRelease->GetVersion().ToString().c_str());
  BW_LOG_INFO(VELMORA, "Playable Owner:   %s", spPlayable->GetOwner().c_str());
  BW_LOG_INFO(VELMORA, "Playable Type:    %s", ToString(spPlayable->GetType()).c_str());
  BW_LOG_INFO(VELMORA, "Playable Name:    %s", spPlayable->GetName().c_str());
  BW_LOG_INFO(VELMORA, "Playable Version: %s", spPlayable->GetVersion().ToString().c_str());
  BW_LOG_INFO(VELMORA, "Playable Params:  %s", spPlayable->GetParameters().c_str());
  BW_LOG_INFO(VELMORA, "---------------------------");
}

// ---- The product of a new save

namespace {

// The save's name and description for its locale. Texts that the product save document
// cannot carry (no locale, an empty name) are left out, so that the save reads back.
bool AddSaveTexts(const CPlayablePtr& spNewPlayable, const CSavePlayableDesc& rSaveDesc) {
  const CBWString& rStrLocale = rSaveDesc.GetLocale();
  if (rStrLocale.empty()) return true;
  // An empty name is skipped, but the description is added even when empty.
  if (!rSaveDesc.GetSaveName().empty() &&
      BW_CALL_FAILED(spNewPlayable->AddLocalizedName(rStrLocale, rSaveDesc.GetSaveName())))
    return false;
  if (BW_CALL_FAILED(spNewPlayable->AddLocalizedDescription(rStrLocale, rSaveDesc.GetSaveDesc()))) return false;
  return true;
}

// The running playable's layers that the save keeps, appended to the new playable and release.
bool AddKeptLayers(const CPlayablePtr& spRunningPlayable, const CPlayablePtr& spNewPlayable,
                   const CReleasePtr& spRelease, const CSavePlayableDesc& rSaveDesc, bool bLogged) {
  for (const CNamedLayerPtr& spNamedLayer : spRunningPlayable->GetLayers()) {
    if (BW_IS_NULL(spNamedLayer)) return false;
    const CLayerPtr& spLayer = spNamedLayer->GetLayer();
    if (BW_IS_NULL(spLayer)) return false;
    const bool bKept = rSaveDesc.KeepLayerDir(spLayer->GetLayerDir());
    if (bLogged)
      BW_LOG_INFO(VELMORA, "%s layer dir named %s: '%s'", bKept ? "Keeping" : "Skipping",
                  spNamedLayer->GetName().c_str(), spLayer->GetLayerDir().c_str());
    if (!bKept) continue;
    // The named layer object itself is passed on, not a copy, so the new release shares it with
    // the running playable. CRelease::AddLayer refuses a repeated name, so two kept layers with
    // one name make the whole save fail.
    if (BW_CALL_FAILED(spNewPlayable->AddLayer(spNamedLayer))) return false;
    if (BW_CALL_FAILED(spRelease->AddLayer(spNamedLayer))) return false;
  }
  return true;
}

}  // namespace

// Assembles a new product with one release that holds one save: the newly saved layer plus the
// running playable's kept layers. A failing step returns null. pStrPlayableHash may be null and is
// written just before the successful return.
CProductPtr CProduct::CreateSavePlayableProduct(const CPlayablePtr& spRunningPlayable,
                                                const CNamedLayerPtr& spSavedLayer, const CSavePlayableDesc& rSaveDesc,
                                                CBWString* pStrPlayableHash, bool bLogged) {
  if (BW_IS_NULL_ARG(spRunningPlayable)) return nullptr;
  if (BW_IS_NULL_ARG(spSavedLayer)) return nullptr;
  const CPlayableDesc& rDesc = rSaveDesc.GetPlayableDesc();

  CProductPtr spProduct = CProduct::Create();
  if (BW_CREATE_FAILED(spProduct)) return nullptr;
  spProduct->SetName(rDesc.GetProduct());
  // The release holds its product weakly, so spProduct has to stay alive through the calls below;
  // CRelease::AddLayer fails without it.
  const CReleasePtr spRelease = CRelease::Create(spProduct, rDesc.GetRelease(), false);
  if (BW_CREATE_FAILED(spRelease)) return nullptr;
  if (BW_CALL_FAILED(spProduct->AddRelease(spRelease))) return nullptr;

  const CPlayablePtr spNewPlayable =
      CPlayable::Create(spRelease, CBWString(), rDesc.GetName(), rDesc.GetVersion(), rDesc.GetOwner(), rDesc.GetType(),
                        rSaveDesc.GetPlayableParams());
  if (BW_CREATE_FAILED(spNewPlayable)) return nullptr;
  if (BW_CALL_FAILED(spNewPlayable->SetCreateTimeToNow())) return nullptr;
  spNewPlayable->SetSavedFromPlayableHash(rSaveDesc.GetSavedFromPlayableHash());
  if (!AddSaveTexts(spNewPlayable, rSaveDesc)) return nullptr;
  if (bLogged) LogSavingPlayable(spProduct, spRelease, spNewPlayable);

  // The saved layer has to be added first: CRelease::GetSaveOwningLayer takes the front layer of a
  // save as the one it owns. With kept layers in front, one of them would look like the save's
  // own.
  if (BW_CALL_FAILED(spNewPlayable->AddLayer(spSavedLayer))) return nullptr;
  if (bLogged) {
    BW_LOG_INFO(VELMORA, "We're keeping %d layers", static_cast<int>(rSaveDesc.GetLayerDirsToKeep().size()));
    for (const CBWString& strLayerDir : rSaveDesc.GetLayerDirsToKeep()) {
      BW_LOG_INFO(VELMORA, "Want to keep layer '%s'", strLayerDir.c_str());
    }
    BW_LOG_INFO(VELMORA, "And there are %d layers in the playable",
                static_cast<int>(spRunningPlayable->GetLayers().size()));
  }
  if (!AddKeptLayers(spRunningPlayable, spNewPlayable, spRelease, rSaveDesc, bLogged)) return nullptr;

  // Comes before AddPlayable and GetHash, because CRelease::GetPlayableByHash finds the save by
  // this value and the caller receives it.
  if (BW_CALL_FAILED(spNewPlayable->UpdateHash())) return nullptr;
  if (BW_CALL_FAILED(spRelease->AddPlayable(spNewPlayable))) return nullptr;
  // Last in the release although first in the playable. Names are unique in a release, so a kept
  // layer with the saved layer's name makes this call fail and no product is returned.
  if (BW_CALL_FAILED(spRelease->AddLayer(spSavedLayer))) return nullptr;
  if (pStrPlayableHash != nullptr) *pStrPlayableHash = spNewPlayable->GetHash();
  return spProduct;
}

// ---- Save links of a playable

void CPlayable::ClearClientPlayable() { m_spClientPlayable.reset(); }
