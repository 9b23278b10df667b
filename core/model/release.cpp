/*
 * Keeps the playables, named layers and locales of one product version and changes them as content
 * is added, merged, checked or uninstalled. Named layers are held twice, in a map for lookup by
 * name and a vector for order, and both have to change together. Layer objects are shared through
 * the product, where they are found by hash. Playables refer to the same named layers, and how
 * often they do so decides which folders UninstallPlayable deletes. The product is held weakly, so
 * methods that need it lock it first and fail when it is gone.
 */
#include "core/model/release.h"

#include <algorithm>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/validation_output.h"
#include "common/logging/verify.h"
#include "core/model/playable.h"
#include "core/model/playable_ref.h"

namespace {

// The same layer: one object, or two objects naming the same folder.
bool IsSameLayer(const CLayerPtr& spA, const CLayerPtr& spB) {
  // Null matches nothing, not even another null. Two layers without a folder match only if they
  // are one object; otherwise unrelated layers with empty folder texts would count as shared.
  if (!spA || !spB) return false;
  if (spA == spB) return true;
  return !spA->GetLayerDir().empty() && spA->GetLayerDir() == spB->GetLayerDir();
}

}  // namespace

// The product is kept as a weak pointer because the product owns its releases; strong pointers
// both ways would keep the two alive for good.
CRelease::CRelease(const CProductPtr& spProduct, const CVLVersion& objVersion, const CBWString& strExtension,
                   bool bUpdating)
    : m_wpProduct(spProduct), m_objVersion(objVersion), m_strExtension(strExtension), m_bUpdating(bUpdating) {}

CReleasePtr CRelease::Create(const CProductPtr& spProduct, const CVLVersion& objVersion, bool bUpdating) {
  return Create(spProduct, objVersion, CBWString(), bUpdating);
}

CReleasePtr CRelease::Create(const CProductPtr& spProduct, const CVLVersion& objVersion, const CBWString& strExtension,
                             bool bUpdating) {
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return CReleasePtr(new CRelease(spProduct, objVersion, strExtension, bUpdating));
}

CProductPtr CRelease::GetProduct() const {
  CProductPtr spProduct = m_wpProduct.lock();
  if (BW_IS_NULL(spProduct)) return nullptr;
  return spProduct;
}

// Without bOverwrite an extension can be filled in but not replaced, and setting the same text
// again is refused too.
bool CRelease::SetExtension(const CBWString& strExtension, bool bOverwrite) {
  if (!bOverwrite && !m_strExtension.empty()) {
    BW_LOG_ERROR(VELMORA, "Release already has extension '%s' - not changing it to '%s'", m_strExtension.c_str(),
                 strExtension.c_str());
    return false;
  }
  m_strExtension = strExtension;
  return true;
}

// ---- playables

bool CRelease::AddPlayable(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  m_vecPlayables.push_back(spPlayable);
  return true;
}

CPlayablePtr CRelease::GetPlayableByHash(const CBWString& rStrHash) const {
  for (const CPlayablePtr& spPlayable : m_vecPlayables) {
    if (spPlayable && spPlayable->GetHash() == rStrHash) return spPlayable;
  }
  return nullptr;
}

// Matches by name, type and version, so the argument may be another object than the one listed;
// the first match in list order goes. RemovePlayableItself is the form for one particular object.
bool CRelease::RemovePlayable(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  const auto it = std::find_if(m_vecPlayables.begin(), m_vecPlayables.end(), [&](const CPlayablePtr& spCur) {
    return spCur && spCur->GetName() == spPlayable->GetName() && spCur->GetType() == spPlayable->GetType() &&
           spCur->GetVersion() == spPlayable->GetVersion();
  });
  if (it == m_vecPlayables.end()) {
    BW_LOG_ERROR(VELMORA, "Version %s not found.", spPlayable->GetVersion().ToString().c_str());
    return false;
  }
  m_vecPlayables.erase(it);
  return true;
}

bool CRelease::RemovePlayableItself(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  const auto it = std::find(m_vecPlayables.begin(), m_vecPlayables.end(), spPlayable);
  if (it == m_vecPlayables.end()) {
    BW_LOG_ERROR(VELMORA, "Playable %s is not in release %s", spPlayable->GetHash().c_str(),
                 m_objVersion.ToString().c_str());
    return false;
  }
  m_vecPlayables.erase(it);
  return true;
}

bool CRelease::UninstallPlayable(const CPlayableRefPtr& spPlayableRef) {
  if (BW_IS_NULL_ARG(spPlayableRef)) return false;
  const CProductPtr spProduct = GetProduct();
  if (!spProduct) return false;
  const CPlayablePtr spPlayable = spPlayableRef->Resolve(spProduct.get());
  if (BW_IS_NULL(spPlayable)) return false;
  if (BW_CALL_FAILED(UninstallPlayable(spPlayable))) return false;
  return true;
}

// Finds uses of the layer's folder that the use counts of UninstallPlayable miss, since those
// count named layer objects within this release. The first loop covers the product's other
// releases, the second another name for the same folder among this release's other playables.
// spNamedLayer must not be null.
bool CRelease::IsLayerUsedElsewhere(const CNamedLayerPtr& spNamedLayer, const CPlayablePtr& spPlayable,
                                    const CProductPtr& spProduct) const {
  const CLayerPtr& spLayer = spNamedLayer->GetLayer();
  for (const CReleasePtr& spRelease : spProduct->GetReleases()) {
    if (!spRelease || spRelease.get() == this) continue;
    for (const CNamedLayerPtr& spOther : spRelease->GetLayers()) {
      if (spOther && IsSameLayer(spOther->GetLayer(), spLayer)) return true;
    }
  }
  for (const CPlayablePtr& spOtherPlayable : m_vecPlayables) {
    if (!spOtherPlayable || spOtherPlayable == spPlayable) continue;
    for (const CNamedLayerPtr& spOther : spOtherPlayable->GetLayers()) {
      if (spOther && spOther != spNamedLayer && IsSameLayer(spOther->GetLayer(), spLayer)) return true;
    }
  }
  return false;
}

bool CRelease::UninstallPlayable(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  const CProductPtr spProduct = GetProduct();
  if (!spProduct) return false;
  // The use counts and the removal below work on this release's own lists, so a playable of
  // another release would be judged by the wrong ones.
  if (BW_CHECK_FAILED(spPlayable->GetRelease().get() == this)) return false;

  if (!spPlayable->GetLayers().empty()) {
    // Taken once, before anything is removed, and with this playable included: a layer listed once
    // here and once by another playable has count 2 and stays, while one listed once in the whole
    // release has count 1.
    LayerUseCountMap mapUseCounts;
    GetLayerUseCounts(mapUseCounts);
    // A copy: a playable may list one named layer twice, and uninstalling changes the release.
    const CPlayable::LayerVec vecLayers = spPlayable->GetLayers();
    std::vector<CNamedLayerPtr> vecDone;
    for (const CNamedLayerPtr& spNamedLayer : vecLayers) {
      if (BW_IS_NULL(spNamedLayer)) continue;
      if (mapUseCounts[spNamedLayer] > 1) continue;
      if (std::find(vecDone.begin(), vecDone.end(), spNamedLayer) != vecDone.end()) continue;
      vecDone.push_back(spNamedLayer);
      // Another release (or another name here in use) still needs the folder: only unlist it.
      if (IsLayerUsedElsewhere(spNamedLayer, spPlayable, spProduct)) {
        (void)BW_CALL_FAILED(RemoveLayer(spNamedLayer));
        continue;
      }
      (void)BW_CALL_FAILED(UninstallLayer(spNamedLayer));
    }
  }
  // Reached even when removing a layer failed above, so the playable leaves the release although a
  // folder may remain on disk.
  if (BW_CALL_FAILED(RemovePlayable(spPlayable))) return false;
  return true;
}

// Goes on to the next playable when a link fails, and returns true regardless. Call it once the
// playables are in place, as ReadSaves and UpdatePlayables do, because a save can be listed before
// the playable it came from.
bool CRelease::ResolveSavedFromPlayables() {
  for (const CPlayablePtr& spPlayable : m_vecPlayables) {
    if (BW_IS_NULL(spPlayable)) continue;
    (void)BW_CALL_FAILED(spPlayable->ResolveSavedFromPlayable());
  }
  return true;
}

// An empty release gives false, so having no playables is not mistaken for holding saves alone. A
// null entry gives false as well.
bool CRelease::ContainsOnlySavePlayables() const {
  if (m_vecPlayables.empty()) return false;
  for (const CPlayablePtr& spPlayable : m_vecPlayables) {
    if (!spPlayable || spPlayable->GetType() != PLAYABLE_TYPE_SAVE) return false;
  }
  return true;
}

// ---- named layers

bool CRelease::AddLayer(const CNamedLayerPtr& spNamedLayer) {
  const CProductPtr spProduct = GetProduct();
  if (!spProduct) return false;
  if (BW_IS_NULL_ARG(spNamedLayer)) return false;
  const CBWString& rStrLayerName = spNamedLayer->GetName();
  if (BW_CHECK_FAILED(!rStrLayerName.empty())) return false;
  const CLayerPtr spLayer = spNamedLayer->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  // Checked before the product is touched, so a refused name does not leave its layer registered
  // there.
  if (m_mapLayers.count(rStrLayerName) != 0) {
    BW_LOG_ERROR(VELMORA, "Already had layer named '%s'", rStrLayerName.c_str());
    return false;
  }

  // A layer without a hash cannot be looked up in the product, so it is listed in this release
  // without being registered there.
  const CBWString strHash = spLayer->GetHash();
  if (!strHash.empty()) {
    // One layer object per hash for the whole product: bind to the product's when it has one.
    const CLayerPtr spProductLayer = spProduct->GetLayerByHash(strHash);
    if (spProductLayer) {
      if (!spNamedLayer->ValidateAndUpdateLayer(spProductLayer)) {
        BW_LOG_ERROR(VELMORA,
                     "Layer with hash '%s' already existed in product, but was not compatible with newly added layer.",
                     strHash.c_str());
        return false;
      }
    } else if (BW_CALL_FAILED(spProduct->AddLayer(spLayer))) {
      return false;
    }
  }
  // Both containers change only after the last check, so a failing call leaves the release's own
  // lists as they were.
  m_mapLayers.emplace(rStrLayerName, spNamedLayer);
  m_vecLayers.push_back(spNamedLayer);
  return true;
}

// Lenient about what is missing: an absent map entry is logged and the vector is still searched,
// and the result is true either way. Just a null argument gives false.
bool CRelease::RemoveLayer(const CNamedLayerPtr& spNamedLayer) {
  if (BW_IS_NULL_ARG(spNamedLayer)) return false;
  const CBWString& rStrName = spNamedLayer->GetName();
  const auto itName = m_mapLayers.find(rStrName);
  if (itName == m_mapLayers.end()) {
    BW_LOG_ERROR(VELMORA, "Couldn't find layer named '%s' in map", rStrName.c_str());
  } else {
    const CNamedLayerPtr spLayerToRemove = itName->second;
    if (BW_CHECK_FAILED(spLayerToRemove == spNamedLayer)) {
      BW_LOG_ERROR(VELMORA,
                   "Layer map has layer with name '%s' but the layer pointer argument doesn't match the layer in the "
                   "release!",
                   rStrName.c_str());
      // The entry belongs to the named layer that stays in the release: keep it listed by name.
    } else {
      m_mapLayers.erase(itName);
    }
  }
  const auto itVec = std::find(m_vecLayers.begin(), m_vecLayers.end(), spNamedLayer);
  if (itVec == m_vecLayers.end()) {
    BW_LOG_ERROR(VELMORA, "Couldn't find layer named '%s' in vector", rStrName.c_str());
  } else {
    m_vecLayers.erase(itVec);
  }
  return true;
}

// Unlists the layer, uninstalls its chunks, then deletes its folder; a failure midway does not put
// the layer back. spNamedLayer is read again after RemoveLayer, so it must not refer to an element
// of m_vecLayers or m_mapLayers. UninstallPlayable passes one from its own copy.
bool CRelease::UninstallLayer(const CNamedLayerPtr& spNamedLayer) {
  if (BW_IS_NULL_ARG(spNamedLayer)) return false;
  if (BW_CALL_FAILED(RemoveLayer(spNamedLayer))) return false;
  const CLayerPtr spLayer = spNamedLayer->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  // A copy, so the loop stays valid if UninstallChunk changes the layer's chunk list.
  const ChunkVec vecChunks = spLayer->GetChunks();
  for (const CChunkPtr& spChunk : vecChunks) {
    if (BW_IS_NULL(spChunk)) return false;
    if (BW_CALL_FAILED(spLayer->UninstallChunk(spChunk))) return false;
  }
  // The text overload refuses a folder name with a NUL or invalid text, which cut short
  // would name an enclosing folder.
  const CBWString& rStrLayerDir = spLayer->GetLayerDir();
  if (BW_CHECK_FAILED(!rStrLayerDir.empty())) return false;
  if (BW_CALL_FAILED(fs_remove_all(rStrLayerDir))) return false;
  return true;
}

bool CRelease::HasLayer(const CBWString& rStrLayerName) const { return m_mapLayers.count(rStrLayerName) != 0; }

CNamedLayerPtr CRelease::GetNamedLayer(const CBWString& rStrLayerName) const {
  const auto it = m_mapLayers.find(rStrLayerName);
  return it == m_mapLayers.end() ? nullptr : it->second;
}

CLayerPtr CRelease::GetLayer(const CBWString& rStrLayerName) const {
  const CNamedLayerPtr spNamedLayer = GetNamedLayer(rStrLayerName);
  if (BW_IS_NULL(spNamedLayer)) return nullptr;
  return spNamedLayer->GetLayer();
}

// If two names carry the same hash, the map's order decides which is returned, not the order of
// m_vecLayers.
CNamedLayerPtr CRelease::GetNamedLayerByHash(const CBWString& rStrHash) const {
  for (const auto& [strName, spNamedLayer] : m_mapLayers) {
    if (spNamedLayer && spNamedLayer->GetLayer() && spNamedLayer->GetLayer()->GetHash() == rStrHash) {
      return spNamedLayer;
    }
  }
  return nullptr;
}

CLayerPtr CRelease::GetLayerByHash(const CBWString& rStrHash) const {
  const CNamedLayerPtr spNamedLayer = GetNamedLayerByHash(rStrHash);
  if (BW_IS_NULL(spNamedLayer)) return nullptr;
  return spNamedLayer->GetLayer();
}

// A save owns the layer at the front of its list, where CreateSavePlayableProduct puts the newly
// saved one. A layer further back, such as one kept from the running playable, gives null unless
// another save lists it first.
CPlayablePtr CRelease::GetSaveOwningLayer(const CNamedLayerPtr& spNamedLayer) const {
  for (const CPlayablePtr& spPlayable : m_vecPlayables)
    if (spPlayable && IsSaveType(spPlayable->GetType()) && !spPlayable->GetLayers().empty() &&
        spPlayable->GetLayers().front() == spNamedLayer)
      return spPlayable;
  return nullptr;
}

// A null entry counts as a playable of its own, so such a release is not taken for one that holds
// saves alone. An empty list gives false.
bool CRelease::HasPlayableOfItsOwn() const {
  return std::any_of(m_vecPlayables.begin(), m_vecPlayables.end(),
                     [](const CPlayablePtr& sp) { return !sp || !IsSaveType(sp->GetType()); });
}

bool CRelease::HoldsLayersBesidesItsSaves() const {
  return std::any_of(m_vecLayers.begin(), m_vecLayers.end(),
                     [this](const CNamedLayerPtr& sp) { return !IsOwnLayerOfASave(sp); });
}

// Adds to what mapUseCounts already holds, so pass an empty map for a fresh count. The key is the
// named layer object: two names for one folder get separate counts, which is why
// IsLayerUsedElsewhere compares folders as well.
bool CRelease::GetLayerUseCounts(LayerUseCountMap& mapUseCounts) const {
  for (const CPlayablePtr& spPlayable : m_vecPlayables) {
    if (!spPlayable) continue;
    for (const CNamedLayerPtr& spNamedLayer : spPlayable->GetLayers()) ++mapUseCounts[spNamedLayer];
  }
  return true;
}

// ---- locales

namespace {

// A template so that one search serves the const list in GetLocale and the mutable one in
// RemoveLocale.
template <typename List>
auto FindLocale(List& vecLocales, const CBWString& rStrName) {
  return std::find_if(vecLocales.begin(), vecLocales.end(),
                      [&rStrName](const auto& locale) { return locale.first == rStrName; });
}

}  // namespace

bool CRelease::AddLocale(const CBWString& rStrName, const CBWString& rStrValue) {
  if (FindLocale(m_vecLocales, rStrName) != m_vecLocales.end()) {
    BW_LOG_ERROR(VELMORA, "Locale %s has already been added.", rStrName.c_str());
    return false;
  }
  m_vecLocales.emplace_back(rStrName, rStrValue);
  return true;
}

bool CRelease::RemoveLocale(const CBWString& rStrName) {
  const auto it = FindLocale(m_vecLocales, rStrName);
  if (it == m_vecLocales.end()) {
    BW_LOG_ERROR(VELMORA, "Locale %s can't be found.", rStrName.c_str());
    return false;
  }
  m_vecLocales.erase(it);
  return true;
}

bool CRelease::GetLocale(const CBWString& rStrName, CBWString& rStrValue) const {
  const auto it = FindLocale(m_vecLocales, rStrName);
  if (it == m_vecLocales.end()) {
    BW_LOG_ERROR(VELMORA, "Couldn't find locale.");
    return false;
  }
  rStrValue = it->second;
  return true;
}

bool CRelease::UpdateLocales(const LocaleList& vecLocales) {
  // Locales already present keep their value and place; new ones follow in their order.
  for (const auto& [strName, strValue] : vecLocales) {
    // With 'en'=A present, merging 'en'=B and 'fr'=C gives 'en'=A and 'fr'=C. The search includes
    // entries just appended, so of a name repeated in vecLocales the first value is kept.
    if (FindLocale(m_vecLocales, strName) == m_vecLocales.end()) m_vecLocales.emplace_back(strName, strValue);
  }
  return true;
}

// ---- merging and checking

bool CRelease::UpdateRelease(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  if (!spRelease->GetExtension().empty()) m_strExtension = spRelease->GetExtension();
  UpdateLocales(spRelease->GetLocales());
  // A failure here is remembered rather than returned at once: the playables are still merged, and
  // the result is then false.
  const bool bLayersUpdated = !BW_CALL_FAILED(UpdateLayers(spRelease->GetLayers()));
  if (BW_CALL_FAILED(UpdatePlayables(spRelease->GetPlayables()))) return false;
  return bLayersUpdated;
}

// The product must already hold the incoming layers by hash, since names are bound to the
// product's objects and not to those passed in. Layers missing from vecLayers stay, and a failure
// partway leaves the earlier ones updated.
bool CRelease::UpdateLayers(const LayerVec& vecLayers) {
  const CProductPtr spProduct = GetProduct();
  if (!spProduct) return false;
  for (const CNamedLayerPtr& spNamedLayer : vecLayers) {
    if (BW_IS_NULL(spNamedLayer)) return false;
    const CBWString& rStrHash = spNamedLayer->GetHash();
    const CLayerPtr spProductLayer = spProduct->GetLayerByHash(rStrHash);
    if (!spProductLayer) {
      BW_LOG_ERROR(VELMORA, "No layer with hash=%s in product '%s'", rStrHash.c_str(), spProduct->GetName().c_str());
      return false;
    }
    const auto itExisting = m_mapLayers.find(spNamedLayer->GetName());
    if (itExisting != m_mapLayers.end()) {
      const CNamedLayerPtr spExistingLayer = itExisting->second;
      if (BW_IS_NULL(spExistingLayer)) return false;
      // Rebinds the existing named layer instead of replacing it, so playables that hold this
      // object see the new layer as well.
      if (BW_CALL_FAILED(spExistingLayer->SetLayer(spProductLayer))) return false;
      continue;
    }
    // A named layer of this release's own, so that a later SetLayer on it does not reach into the
    // release being merged from.
    const CNamedLayerPtr spNewNamedLayer = CNamedLayer::Create(spNamedLayer->GetName(), spProductLayer);
    if (BW_CREATE_FAILED(spNewNamedLayer)) return false;
    m_mapLayers.emplace(spNewNamedLayer->GetName(), spNewNamedLayer);
    m_vecLayers.push_back(spNewNamedLayer);
  }
  return true;
}

bool CRelease::UpdatePlayables(const PlayableVec& vecPlayables) {
  bool bResult = true;
  for (const CPlayablePtr& spPlayable : vecPlayables) {
    if (BW_IS_NULL(spPlayable)) return false;
    const CBWString& rStrPlayableHash = spPlayable->GetHash();
    // Playables are matched by hash, and an empty one could match an unrelated playable whose hash
    // is not set yet.
    if (BW_CHECK_FAILED(!rStrPlayableHash.empty())) return false;

    CPlayablePtr spCurPlayable = GetPlayableByHash(rStrPlayableHash);
    if (!spCurPlayable) {
      spCurPlayable = CPlayable::Create(shared_from_this(), rStrPlayableHash, spPlayable->GetName(),
                                        spPlayable->GetVersion(), spPlayable->GetOwner(), spPlayable->GetType());
      if (BW_CREATE_FAILED(spCurPlayable)) {
        bResult = false;
        continue;
      }
      m_vecPlayables.push_back(spCurPlayable);
    }
    if (BW_CALL_FAILED(spCurPlayable->UpdatePlayable(spPlayable))) {
      // A playable whose update failed is dropped, whether it was just made or listed before, so
      // that no half-merged one stays.
      m_vecPlayables.erase(std::remove(m_vecPlayables.begin(), m_vecPlayables.end(), spCurPlayable),
                           m_vecPlayables.end());
      bResult = false;
    }
  }
  ResolveSavedFromPlayables();
  return bResult;
}

bool CRelease::Validate(CValidationOutput& rOutput) {
  for (const auto& [strName, spNamedLayer] : m_mapLayers) {
    if (BW_IS_NULL(spNamedLayer)) return false;
    const CLayerPtr spLayer = spNamedLayer->GetLayer();
    if (BW_IS_NULL(spLayer)) return false;
    BW_LOG_INFO(VELMORA, "Verifying layer: %s %s", strName.c_str(), spLayer->GetHash().c_str());
    // A layer validated before (a second run, or through another name or release that
    // shares it) already holds its chunks; loading again would be refused.
    if (spLayer->GetChunks().empty() && BW_CALL_FAILED(spLayer->LoadLayerDir())) return false;
    if (BW_CALL_FAILED(spLayer->ValidateHashes(rOutput))) return false;
  }
  for (const CPlayablePtr& spPlayable : m_vecPlayables) {
    if (BW_IS_NULL(spPlayable)) return false;
    BW_LOG_INFO(VELMORA, "Verifying playable: %s", spPlayable->GetName().c_str());
    // The loop above has already checked the release's layers; checking them again per playable
    // would repeat the work for shared ones.
    if (BW_CALL_FAILED(spPlayable->ValidateWithoutLayers(rOutput))) return false;
  }
  return true;
}
