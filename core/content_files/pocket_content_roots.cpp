/*
 * Decides whether a path from a pocket description may be used and gives its normalized form.
 * ResolvePath fetches the roots anew on each call, then tests a rooted path against all of them
 * and a relative one against the root it was joined to. The containment test runs on normalized
 * paths, so ".." steps are worked out before it.
 */
#include "core/content_files/pocket_content_roots.h"

#include <system_error>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/content_path.h"
#include "core/model/system_content_roots.h"

namespace fs = std::filesystem;

namespace {

CBWString RootsText(const std::vector<fs::path>& vecRoots) {
  CBWString::StringList vecNames;
  for (const fs::path& root : vecRoots) vecNames.push_back("'" + fs_to_string(root) + "'");
  return CBWString::Join(CBWString(", "), vecNames);
}

// With no roots the answer is false, so every rooted path is refused.
bool IsInsideAnyRoot(const fs::path& path, const std::vector<fs::path>& vecRoots) {
  for (const fs::path& root : vecRoots) {
    if (IsPathInsideFolder(path, root, false)) return true;
  }
  return false;
}

}  // namespace

std::vector<fs::path> CPocketContentRoots::GetRoots() {
  std::vector<fs::path> vecRoots;
  const CBWString::StringList vecLocatorRoots = CSystemContentRoots::GetSystemContentRoots();
  // Walked backwards because look-up order is the reverse of the locator's list: machine, user
  // becomes user, machine.
  for (auto it = vecLocatorRoots.rbegin(); it != vecLocatorRoots.rend(); ++it) {
    fs::path pathRoot;
    if (fs_to_path(*it, pathRoot)) vecRoots.push_back(pathRoot);
  }
  return vecRoots;
}

bool CPocketContentRoots::ResolvePath(const CBWString& strPath, CBWString& strResolved, CBWString& strWhy) {
  strResolved.clear();
  if (strPath.empty()) {
    strWhy = "the path is empty";
    return false;
  }
  fs::path path;
  // The NUL test comes first, as code reading the text as a C string would stop there and see a
  // shorter path.
  if (strPath.find('\0') != CBWString::npos || !strPath.IsValidUTF8() || !fs_to_path(strPath, path)) {
    strWhy = "the path holds a NUL byte or invalid UTF-8";
    return false;
  }
  const std::vector<fs::path> vecRoots = GetRoots();
  const CBWString strOutside = "it leads outside the content folders " + RootsText(vecRoots);
  // Wider than an absolute-path test: on Windows "C:x" has a root name without being absolute, and
  // joining it to a root could discard that root.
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
  // Needed even after a match: "../x" may exist beside the first root, which ends the search and
  // is refused here without trying later roots.
  if (!IsPathInsideFolder(pathFound, rootFound, false)) {
    strWhy = strOutside;
    return false;
  }
  strResolved = fs_to_string(pathFound);
  return true;
}
