// CPocketLaunchData: what a game module needs to run one playable: its layer folders (the
// extra layer folder first), its parameter text and the locale value chosen for its release.
// The extension host turns it into the module's playable record. A plain value, shared
// read-only between the pocket's server and client once made.
#pragma once

#include <memory>

#include "common/text/bw_string.h"

class CPlayable;

class CPocketLaunchData {
 public:
  // The playable's parameters and layer folders in its order, after the extra layer folder
  // when one is given. Empty (reported) for a null playable.
  static std::shared_ptr<CPocketLaunchData> Create(CPlayable* pPlayable, const CBWString& rStrLocaleValue,
                                                   const CBWString& rStrExtraLayerPath);

  CPocketLaunchData() = default;
  CPocketLaunchData(CBWString::StringList vecLayerDirs, CBWString strPlayableParams, CBWString strLocaleValue)
      : m_vecLayerDirs(std::move(vecLayerDirs)),
        m_strPlayableParams(std::move(strPlayableParams)),
        m_strLocaleValue(std::move(strLocaleValue)) {}

  CBWString::StringList m_vecLayerDirs;
  CBWString m_strPlayableParams;
  CBWString m_strLocaleValue;
};

using CPocketLaunchDataPtr = std::shared_ptr<CPocketLaunchData>;
