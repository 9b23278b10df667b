#include "core/model/content_path.h"

#include "common/fs/bw_fs.h"

bool IsSafeRelativeContentPath(const CBWString& strPath, CBWString* pStrWhy) {
  auto refuse = [pStrWhy](const char* szWhy) {
    if (pStrWhy) *pStrWhy = szWhy;
    return false;
  };
  if (strPath.empty()) return refuse("the path is empty");
  if (strPath.find('\0') != CBWString::npos) return refuse("the path holds a NUL byte");
  if (strPath[0] == '/' || strPath[0] == '\\') return refuse("the path is absolute");
  // Walk the elements; both separators count, since '\' is turned into '/' when stored.
  size_t nStart = 0;
  while (nStart <= strPath.length()) {
    size_t nEnd = strPath.find_first_of("/\\", nStart);
    if (nEnd == CBWString::npos) nEnd = strPath.length();
    if (strPath.compare(nStart, nEnd - nStart, "..") == 0) return refuse("the path leads out of its folder (\"..\")");
    nStart = nEnd + 1;
  }
  return true;
}

bool IsValidContentHash(const CBWString& strHash) {
  if (strHash.length() != 64) return false;
  for (char ch : strHash) {
    const bool bHex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    if (!bHex) return false;
  }
  return true;
}

bool IsSafeContentName(const CBWString& strName, CBWString* pStrWhy) {
  if (!IsSafeRelativeContentPath(strName, pStrWhy)) return false;
  if (strName.find_first_of("/\\") != CBWString::npos || strName == ".") {
    if (pStrWhy) *pStrWhy = "the name is not a single path element";
    return false;
  }
  if (!CBWString::IsValidUTF8(strName.data(), strName.size())) {
    if (pStrWhy) *pStrWhy = "the name is not valid UTF-8";
    return false;
  }
  return true;
}

namespace {

// The canonical form of a path whose last elements may not exist yet, without a
// trailing separator.
bool RealPath(const std::filesystem::path& path, std::filesystem::path& pathOut) {
  std::error_code ec;
  pathOut = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  if (!pathOut.has_filename() && pathOut.has_relative_path()) pathOut = pathOut.parent_path();
  return true;
}

}  // namespace

bool IsPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder, bool bAllowSelf) {
  std::filesystem::path pathReal;
  std::filesystem::path folderReal;
  if (!RealPath(path, pathReal) || !RealPath(folder, folderReal)) return false;
  const std::filesystem::path rel = pathReal.lexically_relative(folderReal);
  if (rel.empty() || *rel.begin() == "..") return false;
  if (rel == ".") return bAllowSelf;
  return true;
}

WriteTargetResult PrepareWriteTarget(const std::filesystem::path& folder, const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  if (!IsPathInsideFolder(parent, folder, true)) return WriteTargetResult::OUTSIDE;
  if (!fs_exists(parent) && !fs_create_directories(parent)) return WriteTargetResult::CREATE_FAILED;
  if (!IsPathInsideFolder(parent, folder, true)) return WriteTargetResult::OUTSIDE;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec)) && !fs_remove(target))
    return WriteTargetResult::REMOVE_FAILED;
  return WriteTargetResult::READY;
}
