#include "core/content_files/pocket_content_roots.h"

#include <system_error>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/content_path.h"
#include "platform/app_support.h"

namespace fs = std::filesystem;

namespace {

const char* const kProductFilename = "product.xml";

CBWString RootsText(const std::vector<fs::path>& vecRoots) {
  CBWString::StringList vecNames;
  for (const fs::path& root : vecRoots) vecNames.push_back("'" + fs_to_string(root) + "'");
  return CBWString::Join(CBWString(", "), vecNames);
}

bool IsInsideAnyRoot(const fs::path& path, const std::vector<fs::path>& vecRoots) {
  for (const fs::path& root : vecRoots) {
    if (IsPathInsideFolder(path, root, false)) return true;
  }
  return false;
}

bool IsSingleFolderName(const CBWString& strName) {
  if (strName.empty() || strName == "." || strName == "..") return false;
  return strName.find_first_of(CBWString("/\\", 2)) == CBWString::npos && strName.find('\0') == CBWString::npos;
}

}  // namespace

std::vector<fs::path> CPocketContentRoots::GetRoots() {
  std::vector<fs::path> vecRoots;
  if (std::optional<std::string> user = platform::UserAppSupportDir())
    vecRoots.push_back(fs::path(*user) / platform::kMakerFolderName);
  vecRoots.push_back(fs::path(platform::MachineAppSupportDir()) / platform::kMakerFolderName);
  return vecRoots;
}

bool CPocketContentRoots::ResolvePath(const CBWString& strPath, CBWString& strResolved, CBWString& strWhy) {
  strResolved.clear();
  if (strPath.empty()) {
    strWhy = "the path is empty";
    return false;
  }
  fs::path path;
  if (strPath.find('\0') != CBWString::npos || !strPath.IsValidUTF8() || !fs_to_path(strPath, path)) {
    strWhy = "the path holds a NUL byte or invalid UTF-8";
    return false;
  }
  const std::vector<fs::path> vecRoots = GetRoots();
  const CBWString strOutside = "it leads outside the content folders " + RootsText(vecRoots);
  if (path.has_root_path()) {
    const fs::path pathNormal = fs_normalize(path);
    if (!IsInsideAnyRoot(pathNormal, vecRoots)) {
      strWhy = strOutside;
      return false;
    }
    strResolved = fs_to_string(pathNormal);
    return true;
  }
  // Relative: the first root that holds it, else the first root (the file may not be installed yet).
  fs::path pathFound = fs_normalize(vecRoots.front() / path);
  fs::path rootFound = vecRoots.front();
  for (const fs::path& root : vecRoots) {
    const fs::path pathCandidate = fs_normalize(root / path);
    if (!fs_exists(pathCandidate)) continue;
    pathFound = pathCandidate;
    rootFound = root;
    break;
  }
  if (!IsPathInsideFolder(pathFound, rootFound, false)) {
    strWhy = strOutside;
    return false;
  }
  strResolved = fs_to_string(pathFound);
  return true;
}

bool CPocketContentRoots::GetSystemProductFile(const CBWString& rStrProduct, CBWString& rStrProductFile) {
  if (!IsSingleFolderName(rStrProduct)) {
    BW_LOG_ERROR(VELMORA, "Product name '%s' is not a single folder name", rStrProduct.c_str());
    return false;
  }
  fs::path pathProduct;
  if (!fs_to_path(rStrProduct, pathProduct)) return false;
  // The system locator holds the roots that exist, the machine's added before the user's.
  std::vector<fs::path> vecAdded;
  const std::vector<fs::path> vecLookup = GetRoots();
  for (auto it = vecLookup.rbegin(); it != vecLookup.rend(); ++it) {
    if (fs_exists(*it)) vecAdded.push_back(*it);
  }
  if (BW_CHECK_FAILED(!vecAdded.empty())) return false;

  fs::path pathDir;
  for (auto it = vecAdded.rbegin(); it != vecAdded.rend() && pathDir.empty(); ++it) {
    const fs::path pathCandidate = *it / pathProduct;
    if (fs_is_directory(pathCandidate)) pathDir = pathCandidate;
  }
  for (auto it = vecAdded.begin(); it != vecAdded.end() && pathDir.empty(); ++it) {
    const fs::path pathCandidate = *it / pathProduct;
    if (fs_create_directories(pathCandidate)) pathDir = pathCandidate;
  }
  if (pathDir.empty()) {
    BW_LOG_ERROR(VELMORA, "Unable to  create a content directory for product '%s' in any of the specified paths.",
                 rStrProduct.c_str());
    return false;
  }
  rStrProductFile = fs_to_string(pathDir / kProductFilename);
  return true;
}
