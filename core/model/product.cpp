/*
 * Keeps one product's releases and layers in memory and answers look-ups over them. Releases sit
 * in two containers that must change together: a vector that keeps insertion order and a map that
 * sorts by version, refuses duplicates and yields the newest. Layers sit in one table keyed by
 * hash. The keys are copies of values stored in the releases and layers, so a version or hash that
 * is already registered is changed through the update methods here, which move the entry as well.
 */
#include "core/model/product.h"

#include <filesystem>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/playable.h"
#include "core/model/release.h"

std::atomic<CProduct::SavesLocation> CProduct::ms_eSavesLocation{CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY};

CProduct::~CProduct() = default;

CProductPtr CProduct::Create() { return CProductPtr(new CProduct()); }

bool CProduct::SetName(const CBWString& strName) {
  if (!m_strName.empty() && m_strName != strName) {
    BW_LOG_WARN(VELMORA, "Product already had name '%s' - changing to '%s'", m_strName.c_str(), strName.c_str());
  }
  m_strName = strName;
  return true;
}

bool CProduct::SetProductFile(const CBWString& strFilename) {
  m_strFilename = strFilename;
  return true;
}

bool CProduct::SetProductDirectory(const CBWString& strDirectory) {
  m_strDirectory = strDirectory;
  return true;
}

CBWString CProduct::GetFullFilename() const {
  // Byte for byte: a name that is no valid text stays whole and is refused when used,
  // instead of naming a shorter path.
  const std::filesystem::path pathFull =
      std::filesystem::path(std::string(m_strDirectory.data(), m_strDirectory.size())) /
      std::filesystem::path(std::string(m_strFilename.data(), m_strFilename.size()));
  return fs_to_string(pathFull);
}

bool CProduct::AddRelease(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  // Tested before either container is touched, so a refused release leaves the vector and the map
  // in step.
  if (m_mapReleases.count(spRelease->GetVersion()) != 0) {
    BW_LOG_ERROR(VELMORA, "Version %s already added.", spRelease->GetVersion().ToString().c_str());
    return false;
  }
  m_mapReleases.emplace(spRelease->GetVersion(), spRelease);
  m_vecReleases.push_back(spRelease);
  return true;
}

bool CProduct::UpdateReleaseVersion(const CReleasePtr& spRelease, const CVLVersion& objVersion) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  const auto itMap = m_mapReleases.find(spRelease->GetVersion());
  // The entry must be this very object: a foreign release that merely has the same version is
  // refused.
  if (BW_CHECK_FAILED(itMap != m_mapReleases.end() && itMap->second == spRelease)) return false;
  // Has to come before the duplicate test, which would otherwise find the release's own entry and
  // report it as a clash.
  if (spRelease->GetVersion() == objVersion) return true;
  if (m_mapReleases.count(objVersion) != 0) {
    BW_LOG_ERROR(VELMORA, "Version %s already added.", objVersion.ToString().c_str());
    return false;
  }
  // A map key cannot be changed in place, so the entry is erased and inserted again under the new
  // version. The vector needs no change: it holds the same pointer and keeps its insertion order.
  m_mapReleases.erase(itMap);
  spRelease->m_objVersion = objVersion;
  m_mapReleases.emplace(objVersion, spRelease);
  return true;
}

bool CProduct::RemoveRelease(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  const CVLVersion& objVersion = spRelease->GetVersion();
  // Looked up by version, not by pointer; the vector search below uses the same version, so both
  // containers lose the entry for it.
  const auto itMap = m_mapReleases.find(objVersion);
  if (itMap == m_mapReleases.end()) {
    BW_LOG_ERROR(VELMORA, "Version %s not found.", objVersion.ToString().c_str());
    return false;
  }
  m_mapReleases.erase(itMap);
  for (auto it = m_vecReleases.begin(); it != m_vecReleases.end(); ++it) {
    if (*it && (*it)->GetVersion() == objVersion) {
      m_vecReleases.erase(it);
      return true;
    }
  }
  BW_LOG_ERROR(VELMORA, "Version %s not found in vector but found in map.", objVersion.ToString().c_str());
  return false;
}

CReleasePtr CProduct::GetRelease(const CVLVersion& objVersion) const {
  const auto it = m_mapReleases.find(objVersion);
  return it == m_mapReleases.end() ? nullptr : it->second;
}

CReleasePtr CProduct::GetNewestRelease() const {
  // The map is sorted by ascending version, so its last entry is the newest whatever the order of
  // insertion.
  return m_mapReleases.empty() ? nullptr : m_mapReleases.rbegin()->second;
}

CPlayablePtr CProduct::GetPlayableByHash(const CBWString& rStrHash) const {
  CPlayablePtr spCandidate;
  CVLVersion objBestVersion;
  for (const CReleasePtr& spRelease : m_vecReleases) {
    if (!spRelease) continue;
    CPlayablePtr spPlayable = spRelease->GetPlayableByHash(rStrHash);
    // The vector is in insertion order, so the version has to decide: with the hash in release 1.2
    // and then in 1.1, 1.1 fails this comparison and 1.2 stays the candidate.
    if (!spPlayable || !(spRelease->GetVersion() > objBestVersion)) continue;
    spCandidate = spPlayable;
    objBestVersion = spRelease->GetVersion();
  }
  return spCandidate;
}

bool CProduct::GetAllPlayables(PlayableVec& vecPlayables) const {
  for (const CReleasePtr& spRelease : m_vecReleases) {
    if (!spRelease) continue;
    const PlayableVec& vecReleasePlayables = spRelease->GetPlayables();
    vecPlayables.insert(vecPlayables.end(), vecReleasePlayables.begin(), vecReleasePlayables.end());
  }
  return true;
}

bool CProduct::ContainsSavePlayables() const {
  PlayableVec vecPlayables;
  GetAllPlayables(vecPlayables);
  for (const CPlayablePtr& spPlayable : vecPlayables) {
    // Compares with PLAYABLE_TYPE_SAVE alone, not through IsSaveType, so a product holding nothing
    // but autosaves gives false.
    if (spPlayable && spPlayable->GetType() == PLAYABLE_TYPE_SAVE) return true;
  }
  return false;
}

bool CProduct::ContainsOnlySavePlayables() const {
  PlayableVec vecPlayables;
  GetAllPlayables(vecPlayables);
  if (vecPlayables.empty()) return false;
  for (const CPlayablePtr& spPlayable : vecPlayables) {
    // An empty pointer among the playables also makes the answer false.
    if (!spPlayable || spPlayable->GetType() != PLAYABLE_TYPE_SAVE) return false;
  }
  return true;
}

bool CProduct::AddLayer(const CLayerPtr& spLayer) {
  if (BW_IS_NULL_ARG(spLayer)) return false;
  const CBWString& rStrHash = spLayer->GetHash();
  if (BW_CHECK_FAILED(!rStrHash.empty())) return false;
  if (m_mapLayers.count(rStrHash) != 0) {
    BW_LOG_ERROR(VELMORA, "Already had layer with hash '%s'", rStrHash.c_str());
    return false;
  }
  m_mapLayers.emplace(rStrHash, spLayer);
  return true;
}

bool CProduct::RemoveLayer(const CLayerPtr& spLayer) {
  if (BW_IS_NULL_ARG(spLayer)) return false;
  const auto it = m_mapLayers.find(spLayer->GetHash());
  // Another layer object with the same hash does not count as a match; the registered one stays.
  if (it == m_mapLayers.end() || it->second != spLayer) return false;
  m_mapLayers.erase(it);
  return true;
}

CLayerPtr CProduct::GetLayerByHash(const CBWString& rStrHash) const {
  const auto it = m_mapLayers.find(rStrHash);
  return it == m_mapLayers.end() ? nullptr : it->second;
}

CLayerPtr CProduct::GetLayerByName(const CBWString& rStrLayerName) const {
  // Older releases are not searched, even when the newest one lacks the name.
  const CReleasePtr spRelease = GetNewestRelease();
  if (!spRelease) return nullptr;
  return spRelease->GetLayer(rStrLayerName);
}

bool CProduct::UpdateLayerHash(const CLayerPtr& spLayer, const CBWString& rStrNewHash) {
  if (BW_IS_NULL_ARG(spLayer)) return false;
  // Passing the layer's current hash is refused as well, since its own entry is found here.
  if (m_mapLayers.count(rStrNewHash) != 0) {
    BW_LOG_ERROR(VELMORA, "Already had layer with hash '%s'", rStrNewHash.c_str());
    return false;
  }
  const auto itLayer = m_mapLayers.find(spLayer->GetHash());
  if (BW_CHECK_FAILED(itLayer != m_mapLayers.end())) return false;
  if (BW_CHECK_FAILED(itLayer->second == spLayer)) return false;
  // The entry is found through the layer's current hash, so the look-up and the checks come before
  // SetHash; after it the old key could no longer be derived from the layer.
  m_mapLayers.erase(itLayer);
  spLayer->SetHash(rStrNewHash);
  m_mapLayers.emplace(rStrNewHash, spLayer);
  return true;
}

bool CProduct::ClearProduct() {
  m_vecReleases.clear();
  m_mapReleases.clear();
  m_mapLayers.clear();
  return true;
}
