/*
 * Flattens a playable into parameters, a locale value and an ordered folder list.
 */
#include "core/pocket/pocket_launch_data.h"

#include "common/logging/verify.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"

CPocketLaunchDataPtr CPocketLaunchData::Create(CPlayable* pPlayable, const CBWString& rStrLocaleValue,
                                               const CBWString& rStrExtraLayerPath) {
  if (BW_IS_NULL_ARG(pPlayable)) return nullptr;
  auto spLaunchData =
      std::make_shared<CPocketLaunchData>(CBWString::StringList(), pPlayable->GetParameters(), rStrLocaleValue);
  // Added before the loop to stay first: extra folder X with layers A and B gives X, A, B.
  if (!rStrExtraLayerPath.empty()) spLaunchData->m_vecLayerDirs.push_back(rStrExtraLayerPath);
  for (const CNamedLayerPtr& spNamedLayer : pPlayable->GetLayers()) {
    // A null entry is skipped without failing the call, so the list can be shorter than the
    // playable's.
    if (BW_IS_NULL(spNamedLayer)) continue;
    const CLayerPtr& spLayer = spNamedLayer->GetLayer();
    if (BW_IS_NULL(spLayer)) continue;
    spLaunchData->m_vecLayerDirs.push_back(spLayer->GetLayerDir());
  }
  return spLaunchData;
}
