/*
 * Resolves a product name to a folder by joining it to the content roots, with per-product
 * overrides kept in a map. GetOrCreateProductDirectory asks the map first, then
 * GetExistingProductDirectory, which runs GetProductDirectory over the roots, and makes a folder
 * below a root only when neither has an answer. It is the one reader of the map: the other
 * look-ups answer from the roots alone, so they do not see what SetProductDirectory recorded.
 * Output paths are written only on success.
 */
#include "core/model/content_locator.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/content_path.h"

// The root need not exist yet: GetOrCreateProductDirectory makes missing parents together with the
// product folder.
CContentLocator::CContentLocator(const CBWString& strContentDir) : m_vecContentDirs{strContentDir} {}

CContentLocator::CContentLocator(const CBWString::StringList& vecContentDirs) : m_vecContentDirs(vecContentDirs) {}

// The rule is IsSafeFolderName's, which also refuses a backslash and invalid UTF-8: "a\b" fails
// although a Linux disk could hold such a name.
bool CContentLocator::IsValidProductName(const CBWString& rStrProductName) {
  if (IsSafeFolderName(rStrProductName)) return true;
  // The name may hold a NUL or invalid bytes: log only the part that prints.
  BW_LOG_ERROR(VELMORA, "Invalid product name '%s': a product name must be a single folder name",
               rStrProductName.c_str());
  return false;
}

bool CContentLocator::JoinProductDir(const CBWString& rStrContentDir, const CBWString& rStrProductName,
                                     CBWString& rStrProductDir) {
  if (!IsValidProductName(rStrProductName)) return false;
  return fs_join(rStrContentDir, rStrProductName, rStrProductDir);
}

// Duplicates are kept. Adding a known root again puts it first in the searches, while creation
// still meets it at its old place.
bool CContentLocator::AddContentDirectory(const CBWString& strContentDir) {
  std::filesystem::path pathContentDir;
  if (!fs_to_path(strContentDir, pathContentDir)) return false;
  if (BW_CHECK_FAILED(fs_exists(pathContentDir))) return false;
  m_vecContentDirs.push_back(strContentDir);
  return true;
}

bool CContentLocator::GetProductDirectory(const CBWString& rStrContentDir, const CBWString& rStrProductName,
                                          CBWString& rStrDirectory) {
  CBWString strProductDir;
  if (!JoinProductDir(rStrContentDir, rStrProductName, strProductDir)) return false;
  // A missing folder is an ordinary outcome while the roots are searched, so it is not logged;
  // another kind of entry in its place is.
  if (!fs_exists(strProductDir)) return false;
  if (!fs_is_directory(strProductDir)) {
    BW_LOG_WARN(VELMORA, "Expecting %s to be a directory but it is not.", strProductDir.c_str());
    return false;
  }
  rStrDirectory = strProductDir;
  return true;
}

bool CContentLocator::GetExistingProductDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory) const {
  // Checked before the loop so that a bad name is logged once, not once for each root, and is
  // refused even when there are no roots.
  if (!IsValidProductName(rStrProductName)) return false;
  for (auto it = m_vecContentDirs.rbegin(); it != m_vecContentDirs.rend(); ++it) {
    if (GetProductDirectory(*it, rStrProductName, rStrDirectory)) return true;
  }
  return false;
}

bool CContentLocator::GetOrCreateProductDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory) const {
  if (!IsValidProductName(rStrProductName)) return false;

  const auto itOverride = m_mapProductDirs.find(rStrProductName);
  if (itOverride != m_mapProductDirs.end()) {
    const CBWString& strOverride = itOverride->second;
    // The folder existed when the override was set but may have gone since, so its state is
    // checked again on each call and a missing one is made anew.
    if (fs_exists(strOverride)) {
      if (fs_is_directory(strOverride)) {
        rStrDirectory = strOverride;
        return true;
      }
      BW_LOG_ERROR(VELMORA, "Specified path '%s' for product '%s' exists but is NOT a directory", strOverride.c_str(),
                   rStrProductName.c_str());
      return false;
    }
    // A failure here ends the call. The roots are not tried instead, so the product does not land
    // in a folder other than the one set for it.
    if (!fs_create_directories(strOverride)) {
      BW_LOG_ERROR(VELMORA, "Failed to create '%s' for product '%s' (%s)", strOverride.c_str(), rStrProductName.c_str(),
                   fs_last_error());
      return false;
    }
    rStrDirectory = strOverride;
    return true;
  }

  // Roots are needed only from here on; a product with an override is served by a locator that has
  // none.
  if (BW_CHECK_FAILED(!m_vecContentDirs.empty())) return false;
  if (GetExistingProductDirectory(rStrProductName, rStrDirectory)) return true;

  // With roots A then B and the product in neither, A/PRODUCT is tried first and B/PRODUCT only if
  // A's cannot be made.
  for (const CBWString& strContentDir : m_vecContentDirs) {
    CBWString strProductDir;
    if (!JoinProductDir(strContentDir, rStrProductName, strProductDir)) continue;
    if (fs_is_directory(strProductDir)) {
      // Another process made it since the search: creating a second one elsewhere would split the product.
      BW_LOG_ERROR(VELMORA, "Product directory '%s' already exists.", strProductDir.c_str());
      return false;
    }
    if (fs_create_directories(strProductDir)) {
      rStrDirectory = strProductDir;
      return true;
    }
    BW_LOG_INFO(VELMORA, "Failed to create directory '%s' (%s)", strProductDir.c_str(), fs_last_error());
  }
  BW_LOG_ERROR(VELMORA, "Unable to  create a content directory for product '%s' in any of the specified paths.",
               rStrProductName.c_str());
  return false;
}

bool CContentLocator::SetProductDirectory(const CBWString& rStrProductName, const CBWString& rStrDirectory) {
  if (!IsValidProductName(rStrProductName)) return false;
  // The folder is made before the roots are compared, so it stays on disk even when no override is
  // recorded afterwards.
  if (fs_exists(rStrDirectory)) {
    if (!fs_is_directory(rStrDirectory)) {
      BW_LOG_ERROR(VELMORA, "Specified path '%s' for product '%s' exists but is NOT a directory", rStrDirectory.c_str(),
                   rStrProductName.c_str());
      return false;
    }
  } else if (!fs_create_directories(rStrDirectory)) {
    BW_LOG_ERROR(VELMORA, "Failed to create '%s' for '%s' (%s)", rStrDirectory.c_str(), rStrProductName.c_str(),
                 fs_last_error());
    return false;
  }

  for (auto it = m_vecContentDirs.rbegin(); it != m_vecContentDirs.rend(); ++it) {
    CBWString strProductDir;
    if (!JoinProductDir(*it, rStrProductName, strProductDir)) return false;
    // The product already lives there by default: an override would change nothing.
    if (fs_equivalent(strProductDir, rStrDirectory)) return true;
    // Something other than a folder in this place ends the comparison: roots added earlier are not
    // looked at and the override is recorded.
    if (fs_exists(strProductDir) && !fs_is_directory(strProductDir)) {
      BW_LOG_WARN(VELMORA, "Expecting '%s' to be a directory but it is a file instead.", strProductDir.c_str());
      break;
    }
  }

  BW_LOG_INFO(VELMORA, "Overriding content directory for product '%s' to be '%s'", rStrProductName.c_str(),
              rStrDirectory.c_str());
  // Replaces an earlier override of the same product. The map lives in memory only, so the
  // override lasts as long as this object and its copies.
  m_mapProductDirs[rStrProductName] = rStrDirectory;
  return true;
}

bool CContentLocator::UnSetProductDirectory(const CBWString& rStrProductName, const CBWString& /*rStrDirectory*/) {
  // Erasing a name without an override does nothing, and the folder itself stays on disk.
  m_mapProductDirs.erase(rStrProductName);
  return true;
}

bool CContentLocator::RemoveOldDirLinks(const CBWString& rStrProductName, const CBWString& /*rStrDirectory*/) const {
  if (BW_CHECK_FAILED(!m_vecContentDirs.empty())) return false;
  if (!IsValidProductName(rStrProductName)) return false;
  for (const CBWString& strContentDir : m_vecContentDirs) {
    CBWString strProductDir;
    if (!JoinProductDir(strContentDir, rStrProductName, strProductDir)) return false;
    std::filesystem::path pathProductDirLink;
    if (!fs_to_path(strProductDir + ".dir", pathProductDirLink)) continue;
    if (!fs_exists(pathProductDirLink)) continue;
    BW_LOG_INFO(VELMORA, "Removing '%s'", fs_to_string(pathProductDirLink).c_str());
    // The outcome does not change the return value: the loop goes on to the next root and the
    // method still ends with true.
    BW_CALL_FAILED(fs_remove(pathProductDirLink));
  }
  return true;
}

// The choice is made for each path, not for each product: with roots A then B, "p/x" may come from
// B while "p/y", present only in A, comes from A. A folder counts as found too.
bool CContentLocator::GetFileInContentDirectory(const CBWString& rStrRelativePath, CBWString& rStrPath) const {
  if (BW_CHECK_FAILED(!m_vecContentDirs.empty())) return false;
  for (auto it = m_vecContentDirs.rbegin(); it != m_vecContentDirs.rend(); ++it) {
    CBWString strPath;
    if (!fs_join(*it, rStrRelativePath, strPath)) return false;
    if (!fs_exists(strPath)) continue;
    rStrPath = strPath;
    return true;
  }
  return false;
}
