/*
 * Walks a product once to gather the hashes of its saves and of the further layers they play with,
 * then answers lookups from those sets. An object not made by Of knows nothing and answers true to
 * each question, so a caller that deletes only what is not kept deletes nothing.
 */
#include "core/librarian/save_layer_use.h"

#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/playable_type.h"
#include "core/model/release.h"

CSaveLayerUse CSaveLayerUse::Of(const CProduct& rProduct) {
  CSaveLayerUse objUse;
  objUse.m_bKnown = true;
  for (const CReleasePtr& spRelease : rProduct.GetReleases()) {
    if (!spRelease) continue;
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
      if (!spPlayable || !IsSaveType(spPlayable->GetType())) continue;
      // Recorded before the layers are looked at, so a save with only its own layer still counts
      // in HasSave.
      objUse.m_setSaves.insert(spPlayable->GetHash());
      const CPlayable::LayerVec& vecLayers = spPlayable->GetLayers();
      // The first layer is the save's own.
      for (size_t nLayer = 1; nLayer < vecLayers.size(); ++nLayer)
        if (vecLayers[nLayer] && vecLayers[nLayer]->GetLayer())
          objUse.m_mapKept[spRelease->GetVersion()].insert(vecLayers[nLayer]->GetLayer()->GetHash());
    }
  }
  return objUse;
}

bool CSaveLayerUse::Keeps(const CVLVersion& objRelease, const CBWString& rStrLayerHash) const {
  if (!m_bKnown) return true;
  const auto it = m_mapKept.find(objRelease);
  // A release without an entry has no save that plays with further layers, so it keeps nothing.
  return it != m_mapKept.end() && it->second.count(rStrLayerHash) != 0;
}

bool CSaveLayerUse::KeepsAnywhere(const CBWString& rStrLayerHash) const {
  if (!m_bKnown) return true;
  for (const auto& [objRelease, setKept] : m_mapKept)
    if (setKept.count(rStrLayerHash) != 0) return true;
  return false;
}

bool CSaveLayerUse::HasSave(const CBWString& rStrSaveHash) const {
  return !m_bKnown || m_setSaves.count(rStrSaveHash) != 0;
}

void CSaveLayerUse::Keep(const CVLVersion& objRelease, const CBWString& rStrLayerHash) {
  if (m_bKnown) m_mapKept[objRelease].insert(rStrLayerHash);
}
