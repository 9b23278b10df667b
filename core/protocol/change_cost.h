// CChangeCost: the bytes a change will move: chunk archives to download, content to
// extract into layer folders, and files to remove.
//
// A plain value; the change plan that computes it owns it, on the librarian's main thread.
#pragma once

#include <cstdint>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/model/layer_diff_fwd.h"

class CChangeCost {
 public:
  static constexpr const char* SZ_BYTES_TO_DOWNLOAD = "bytes_to_download";
  static constexpr const char* SZ_BYTES_TO_INSTALL = "bytes_to_install";
  static constexpr const char* SZ_BYTES_TO_UNINSTALL = "bytes_to_uninstall";

  CChangeCost() = default;
  CChangeCost(uint64_t uBytesToDownload, uint64_t uBytesToInstall, uint64_t uBytesToUninstall)
      : m_uBytesToDownload(uBytesToDownload),
        m_uBytesToInstall(uBytesToInstall),
        m_uBytesToUninstall(uBytesToUninstall) {}

  // Adds the cost of one layer diff (defined with the layer diff).
  bool IncChangeCost(CLayerDiffPtr spLayerDiff);

  // The three counts as JSON numbers.
  bool ToJSON(json::Object& rJSONObject) const;
  // All three keys required; counts read before a failure keep their new values.
  bool FromJSON(const json::Object& rJSONObject, CBWString* pStrError = nullptr);

  friend bool operator==(const CChangeCost& a, const CChangeCost& b) {
    return a.m_uBytesToDownload == b.m_uBytesToDownload && a.m_uBytesToInstall == b.m_uBytesToInstall &&
           a.m_uBytesToUninstall == b.m_uBytesToUninstall;
  }

  uint64_t m_uBytesToDownload = 0;
  uint64_t m_uBytesToInstall = 0;
  uint64_t m_uBytesToUninstall = 0;
};
