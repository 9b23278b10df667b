/*
 * Sorts a folder name into a kind by its text alone: the removal prefix is tried first, then 32
 * lower-case hex digits followed by nothing or by one exact suffix. BeingRemoved builds names that
 * Of must recognise again, so the two change together.
 */
#include "core/librarian/product_folder_name.h"

#include <cstdio>

#include "core/librarian/change_plan_layer_sync.h"

namespace {

// A layer folder's name: the first 32 characters of a layer hash.
constexpr size_t kLayerNameSize = 32;
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBeingRemovedPrefix = ".removing-";
// What the swap's fallback appends to the staging folder's name (see PutFolderInPlace).
constexpr std::string_view kAsideSuffix = ".old";

// An empty string fails, so the bare prefix ".removing-" stays kOther.
bool IsHex(std::string_view str) { return !str.empty() && str.find_first_not_of(kHexDigits) == str.npos; }

}  // namespace

ProductFolderName ProductFolderName::Of(std::string_view strName) {
  ProductFolderName objName;
  if (strName.starts_with(kBeingRemovedPrefix)) {
    if (IsHex(strName.substr(kBeingRemovedPrefix.size()))) objName.eKind = Kind::kBeingRemoved;
    return objName;
  }
  // The length is tested first because substr would just give a shorter piece, and 31 hex digits
  // would pass as a layer.
  if (strName.size() < kLayerNameSize || !IsHex(strName.substr(0, kLayerNameSize))) return objName;
  const std::string_view strSuffix = strName.substr(kLayerNameSize);
  const std::string strStaging = STR_STAGING_DIR_SUFFIX;
  if (strSuffix.empty())
    objName.eKind = Kind::kLayer;
  else if (strSuffix == STR_ARCHIVES_DIR_SUFFIX)
    objName.eKind = Kind::kArchives;
  else if (strSuffix == strStaging)
    objName.eKind = Kind::kStaging;
  else if (strSuffix == strStaging + std::string(kAsideSuffix))
    objName.eKind = Kind::kSwappedAside;
  else
    return objName;
  objName.strLayer = std::string(strName.substr(0, kLayerNameSize));
  return objName;
}

std::string ProductFolderName::BeingRemoved(uint64_t uRandom) {
  // Sixteen digits and the terminating zero: 255 gives ".removing-00000000000000ff".
  char szNumber[17];
  std::snprintf(szNumber, sizeof(szNumber), "%016llx", static_cast<unsigned long long>(uRandom));
  return std::string(kBeingRemovedPrefix) + szNumber;
}
