#include "core/model/content_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/folder_names/content_folder_names.h"

namespace {

bool Refuse(CBWString* pStrWhy, const char* szWhy) {
  if (pStrWhy) *pStrWhy = szWhy;
  return false;
}

// Calls fnElement(nStart, nLength) for each element of the path in turn, '/' and '\' both
// separating them, empty ones included, until it returns false.
template <typename ElementFn>
void ForEachElement(const CBWString& strPath, ElementFn fnElement) {
  size_t nStart = 0;
  while (nStart <= strPath.length()) {
    size_t nEnd = strPath.find_first_of("/\\", nStart);
    if (nEnd == CBWString::npos) nEnd = strPath.length();
    if (!fnElement(nStart, nEnd - nStart)) return;
    nStart = nEnd + 1;
  }
}

bool IsNameElement(const CBWString& strPath, size_t nStart, size_t nLength) {
  return nLength > 0 && strPath.compare(nStart, nLength, ".") != 0;
}

}  // namespace

bool IsSafeRelativeContentPath(const CBWString& strPath, CBWString* pStrWhy, const SRelativePathRules& rules) {
  if (rules.bRequireUTF8 && !strPath.IsValidUTF8()) return Refuse(pStrWhy, "the path is not valid UTF-8");
  if (strPath.empty()) return Refuse(pStrWhy, "the path is empty");
  if (strPath.find('\0') != CBWString::npos) return Refuse(pStrWhy, "the path holds a NUL byte");
  if (strPath[0] == '/' || strPath[0] == '\\') return Refuse(pStrWhy, "the path is absolute");
  bool bLeavesFolder = false;
  bool bNamesBelow = false;
  ForEachElement(strPath, [&](size_t nStart, size_t nLength) {
    bLeavesFolder = strPath.compare(nStart, nLength, "..") == 0;
    bNamesBelow = bNamesBelow || IsNameElement(strPath, nStart, nLength);
    return !bLeavesFolder;
  });
  if (bLeavesFolder) return Refuse(pStrWhy, "the path leads out of its folder (\"..\")");
  if (!bNamesBelow && !rules.bAllowFolderItself) return Refuse(pStrWhy, "the path names the folder itself");
  return true;
}

bool NormalizeRelativeContentPath(const CBWString& strPath, CBWString& strNormalOut, CBWString* pStrWhy,
                                  const SRelativePathRules& rules) {
  if (!IsSafeRelativeContentPath(strPath, pStrWhy, rules)) return false;
  CBWString strNormal;
  ForEachElement(strPath, [&](size_t nStart, size_t nLength) {
    if (!IsNameElement(strPath, nStart, nLength)) return true;
    if (!strNormal.empty()) strNormal += '/';
    strNormal.append(strPath, nStart, nLength);
    return true;
  });
  strNormalOut = strNormal.empty() ? CBWString(".") : strNormal;
  return true;
}

bool IsSafeAbsoluteFolderPath(const CBWString& strPath, CBWString* pStrWhy) {
  if (strPath.empty() || strPath[0] != '/') return Refuse(pStrWhy, "the path is not absolute");
  const size_t nFirstName = strPath.find_first_not_of('/');
  // The root itself is no folder to move or read from.
  if (nFirstName == CBWString::npos) return Refuse(pStrWhy, "the path names the root folder");
  const CBWString strBelowRoot(strPath.data() + nFirstName, strPath.size() - nFirstName);
  return IsSafeRelativeContentPath(strBelowRoot, pStrWhy, {.bAllowFolderItself = false});
}

bool IsSafeFolderName(const CBWString& strName, CBWString* pStrWhy) {
  if (!strName.IsValidUTF8()) return Refuse(pStrWhy, "the name is not valid UTF-8");
  if (strName.empty()) return Refuse(pStrWhy, "the name is empty");
  if (strName == "." || strName == "..") return Refuse(pStrWhy, "the name is \".\" or \"..\"");
  // Plain scans: GCC's optimiser warned falsely on find()'s memchr after the comparisons above.
  if (std::find(strName.begin(), strName.end(), '\0') != strName.end())
    return Refuse(pStrWhy, "the name holds a NUL byte");
  if (std::find_if(strName.begin(), strName.end(), [](char ch) { return ch == '/' || ch == '\\'; }) != strName.end())
    return Refuse(pStrWhy, "the name holds a separator");
  return true;
}

bool IsValidContentHash(const CBWString& strHash) {
  return CContentFolderNames::IsFolderHash(std::string_view(strHash.data(), strHash.size()));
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

// Readies parent through the elements below the nearest folder the series found inside (or
// the folder itself), each looked at by itself: a folder that is no link stays inside, and
// missing ones are made and looked at again. The elements found are added to rChecked.
// std::nullopt when parent is not below that way by plain names, or an element is anything
// else (a link, which may still lead inside, or a file): the caller then resolves the whole
// path.
std::optional<WriteTargetResult> ReadyThroughPlainFolders(const std::filesystem::path& folder,
                                                          const std::filesystem::path& parent,
                                                          WriteTargetFolders& rChecked) {
  std::string strFolder = folder.native();
  while (strFolder.size() > 1 && strFolder.back() == '/') strFolder.pop_back();
  std::vector<std::filesystem::path> vecBelow;  // parent first, up to the known folder
  for (std::filesystem::path current = parent;; current = current.parent_path()) {
    const std::string& strCurrent = current.native();
    if (rChecked.count(strCurrent) != 0) break;
    // The folder itself is made, when missing, by the whole resolution.
    if (strCurrent == strFolder) {
      if (vecBelow.empty()) return std::nullopt;
      break;
    }
    if (strCurrent.size() <= strFolder.size()) return std::nullopt;
    const std::filesystem::path name = current.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    vecBelow.push_back(current);
  }
  const auto AllPlainFolders = [&vecBelow](bool& rbMissing) {
    rbMissing = false;
    for (auto it = vecBelow.rbegin(); it != vecBelow.rend(); ++it) {
      struct stat info {};
      if (lstat(it->c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return false;
        continue;
      }
      if (errno != ENOENT) return false;
      rbMissing = true;
      return true;
    }
    return true;
  };
  bool bMissing = false;
  if (!AllPlainFolders(bMissing)) return std::nullopt;
  if (bMissing) {
    // Writers on other disk lanes may make the same folders at the same moment.
    if (!fs_create_directories(parent) && !fs_is_directory(parent)) return WriteTargetResult::CREATE_FAILED;
    if (!AllPlainFolders(bMissing) || bMissing) return std::nullopt;
  }
  for (const std::filesystem::path& below : vecBelow) rChecked.insert(below.native());
  return WriteTargetResult::READY;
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

WriteTargetResult PrepareWriteFolder(const std::filesystem::path& folder, const std::filesystem::path& target,
                                     WriteTargetFolders* pCheckedFolders) {
  const std::filesystem::path parent = target.parent_path();
  if (pCheckedFolders != nullptr) {
    if (pCheckedFolders->count(parent.native()) != 0) return WriteTargetResult::READY;
    if (const auto eResult = ReadyThroughPlainFolders(folder, parent, *pCheckedFolders)) return *eResult;
  }
  if (!IsPathInsideFolder(parent, folder, true)) return WriteTargetResult::OUTSIDE;
  // Writers on other disk lanes may make the same folders at the same moment.
  if (!fs_exists(parent) && !fs_create_directories(parent) && !fs_is_directory(parent))
    return WriteTargetResult::CREATE_FAILED;
  if (!IsPathInsideFolder(parent, folder, true)) return WriteTargetResult::OUTSIDE;
  if (pCheckedFolders != nullptr) pCheckedFolders->insert(parent.native());
  return WriteTargetResult::READY;
}

WriteTargetResult PrepareWriteTarget(const std::filesystem::path& folder, const std::filesystem::path& target,
                                     WriteTargetFolders* pCheckedFolders) {
  const WriteTargetResult eFolder = PrepareWriteFolder(folder, target, pCheckedFolders);
  if (eFolder != WriteTargetResult::READY) return eFolder;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec)) && !fs_remove(target))
    return WriteTargetResult::REMOVE_FAILED;
  return WriteTargetResult::READY;
}

bool IsWriteTargetReady(WriteTargetResult eResult, const std::filesystem::path& target, const char* szRecordKind,
                        unsigned uRecord, CBWString* pStrWhy) {
  switch (eResult) {
    case WriteTargetResult::READY:
      return true;
    case WriteTargetResult::CREATE_FAILED:
      if (pStrWhy != nullptr) *pStrWhy = CBWString(fs_last_error());
      BW_REPORT(ReportCallFailed, "fs_create_directories(target.parent_path())");
      BW_LOG_ERROR(VELMORA, "fs_create_directories(%s) failed. (%s)", fs_to_string(target.parent_path()).c_str(),
                   fs_last_error());
      return false;
    case WriteTargetResult::OUTSIDE:
      BW_LOG_ERROR(VELMORA, "%s record %u: '%s' lies outside the destination", szRecordKind, uRecord,
                   fs_to_string(target).c_str());
      return false;
    case WriteTargetResult::REMOVE_FAILED:
      BW_REPORT(ReportCallFailed, "fs_remove(target)");
      return false;
  }
  return false;
}
