/*
 * Wraps std::filesystem and the platform's exclusive create and rename so that failures come back
 * as return values. Text overloads pass through fs_to_path and then call the overload for
 * std::filesystem paths; fs_normalize and fs_get_relative_path convert byte for byte instead.
 * Changing helpers record their outcome in a per-thread string, so a reason must be read before
 * the next change on the same thread. Queries fold an error into false or 0 and record nothing of
 * their own.
 */
#include "common/fs/bw_fs.h"

#include <cerrno>
#include <system_error>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/file_replace.h"

namespace fs = std::filesystem;

const CBWString STR_INVALID_FILENAME_CHARS("/\\:*?\"<>|");

namespace {

// The path of a text without validation, byte for byte; for the lexical helpers, which
// must keep every byte and so can never name a shorter path than they were given.
fs::path BytePath(const CBWString& str) { return fs::path(std::string(str.data(), str.length())); }

// A path element that names the current folder: "." or the empty element that a trailing
// separator yields.
bool IsDotElement(const fs::path& element) { return element.empty() || element == "."; }

bool IsDotDotElement(const fs::path& element) { return element == ".."; }

bool HasNoNul(const CBWString& str) { return str.find('\0') == CBWString::npos; }

std::string& LastError() {
  thread_local std::string t_strLastError;
  return t_strLastError;
}

// Keeps the reason of a changing helper's result: the error's text, or nothing.
void KeepError(const std::error_code& ec) { LastError() = ec ? ec.message() : std::string(); }
void KeepErrno(int nError) { KeepError(std::error_code(nError, std::generic_category())); }

}  // namespace

// The pointer leads into this thread's string: copy the text before another helper changes it.
const char* fs_last_error() { return LastError().c_str(); }

void fs_set_last_error(const std::string& strReason) { LastError() = strReason; }

// A success leaves the kept reason alone, and the changing helper overwrites it afterwards. A
// refusal stores its own reason, which stands because the caller's && then skips the operation.
// pathOut is empty after a refusal.
bool fs_to_path(const CBWString& strPath, fs::path& pathOut) {
  pathOut.clear();
  // The system would read a path only up to a NUL, and the wide conversion only up to the
  // first invalid byte: either would name another (perhaps enclosing) path, so refuse.
  if (BW_CHECK_FAILED(strPath.IsValidUTF8())) {
    LastError() = "the path is not valid UTF-8";
    return false;
  }
  if (BW_CHECK_FAILED(HasNoNul(strPath))) {
    LastError() = "the path holds a NUL byte";
    return false;
  }
  pathOut = BytePath(strPath);
  return true;
}

CBWString fs_to_string(const fs::path& path) {
  const std::string& strNative = path.native();
  return CBWString(strNative.data(), strNative.length());
}

// Unlike fs_to_path it sets no reason for fs_last_error: the log line is the whole report.
// strPathOut is empty after a refusal.
bool fs_from_native(const std::string& strNative, CBWString& strPathOut) {
  strPathOut.clear();
  const CBWString strBytes(strNative.data(), strNative.size());
  if (strBytes.IsValidUTF8() && HasNoNul(strBytes)) {
    strPathOut = strBytes;
    return true;
  }
  BW_LOG_ERROR(BWCOMMON, "Path is not valid UTF-8 text, refusing it: %s", strBytes.ToPrintable(4096).c_str());
  return false;
}

// ---- Queries ----

bool fs_exists(const fs::path& path) {
  std::error_code ec;
  bool bResult = fs::exists(path, ec);
  return !ec && bResult;
}

bool fs_exists(const CBWString& strPath) {
  fs::path path;
  return fs_to_path(strPath, path) && fs_exists(path);
}

bool fs_exists(const char* szPath) {
  if (BW_IS_NULL_ARG(szPath)) return false;
  return fs_exists(fs::path(szPath));
}

bool fs_is_directory(const fs::path& path) {
  std::error_code ec;
  bool bResult = fs::is_directory(path, ec);
  return !ec && bResult;
}

bool fs_is_directory(const CBWString& strPath) {
  fs::path path;
  return fs_to_path(strPath, path) && fs_is_directory(path);
}

bool fs_is_directory(const char* szPath) {
  if (BW_IS_NULL_ARG(szPath)) return false;
  return fs_is_directory(fs::path(szPath));
}

bool fs_is_regular_file(const fs::path& path) {
  std::error_code ec;
  bool bResult = fs::is_regular_file(path, ec);
  return !ec && bResult;
}

bool fs_is_regular_file(const CBWString& strPath) {
  fs::path path;
  return fs_to_path(strPath, path) && fs_is_regular_file(path);
}

bool fs_is_empty(const fs::path& path) {
  std::error_code ec;
  bool bResult = fs::is_empty(path, ec);
  return !ec && bResult;
}

bool fs_is_empty(const CBWString& strPath) {
  fs::path path;
  return fs_to_path(strPath, path) && fs_is_empty(path);
}

bool fs_equivalent(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool bResult = fs::equivalent(a, b, ec);
  return !ec && bResult;
}

bool fs_equivalent(const CBWString& strA, const CBWString& strB) {
  fs::path a;
  fs::path b;
  return fs_to_path(strA, a) && fs_to_path(strB, b) && fs_equivalent(a, b);
}

uint64_t fs_file_size(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t nSize = fs::file_size(path, ec);
  // On an error file_size returns the largest uintmax_t, which must not pass as a size. The 0
  // given instead is also the size of an empty file, so 0 alone does not prove a failure.
  return ec ? 0 : static_cast<uint64_t>(nSize);
}

uint64_t fs_file_size(const CBWString& strPath) {
  fs::path path;
  return fs_to_path(strPath, path) ? fs_file_size(path) : 0;
}

// ---- Changes ----

bool fs_remove(const fs::path& path) {
  std::error_code ec;
  bool bResult = fs::remove(path, ec);
  // remove answers false without an error when nothing was there; this helper counts that as a
  // failure, so the reason has to be supplied here.
  KeepError(ec ? ec : (bResult ? std::error_code() : std::make_error_code(std::errc::no_such_file_or_directory)));
  return !ec && bResult;
}

bool fs_remove(const CBWString& strPath) {
  fs::path path;
  return fs_to_path(strPath, path) && fs_remove(path);
}

unsigned long fs_remove_all(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t nRemoved = fs::remove_all(path, ec);
  KeepError(ec);
  // remove_all reports an error as the largest uintmax_t, hence the 0. A missing path also gives 0
  // but with an empty reason, which is how the two are told apart.
  return ec ? 0 : static_cast<unsigned long>(nRemoved);
}

unsigned long fs_remove_all(const CBWString& strPath) {
  fs::path path;
  return fs_to_path(strPath, path) ? fs_remove_all(path) : 0;
}

unsigned long fs_remove_all(const char* szPath) {
  if (BW_IS_NULL_ARG(szPath)) return 0;
  return fs_remove_all(fs::path(szPath));
}

bool fs_rename(const fs::path& from, const fs::path& to) {
  int nError = 0;
  const bool bRenamed = platform::RenameWithoutReplacing(from.native(), to.native(), nError);
  KeepErrno(bRenamed ? 0 : nError);
  return bRenamed;
}

bool fs_rename(const CBWString& strFrom, const CBWString& strTo) {
  fs::path from;
  fs::path to;
  return fs_to_path(strFrom, from) && fs_to_path(strTo, to) && fs_rename(from, to);
}

FsCreateResult fs_create_new_file(const CBWString& strPath) {
  fs::path path;
  if (!fs_to_path(strPath, path)) return FsCreateResult::FAILED;
  int nError = 0;
  const bool bCreated = platform::CreateEmptyFileExclusively(path.native(), 0666, nError);
  KeepErrno(bCreated ? 0 : nError);
  // Only EEXIST means that the name is taken; a missing folder or permission is FAILED. The reason
  // is kept in both cases.
  if (!bCreated) return nError == EEXIST ? FsCreateResult::EXISTS : FsCreateResult::FAILED;
  return FsCreateResult::CREATED;
}

bool fs_create_directories(const fs::path& path) {
  std::error_code ec;
  bool bResult = fs::create_directories(path, ec);
  // An existing folder is no error to create_directories, just a false. It gets the file_exists
  // reason, so a caller content with an existing folder must test for it separately.
  KeepError(ec ? ec : (bResult ? std::error_code() : std::make_error_code(std::errc::file_exists)));
  return !ec && bResult;
}

bool fs_create_directories(const CBWString& strPath) {
  fs::path path;
  return fs_to_path(strPath, path) && fs_create_directories(path);
}

// ---- Lexical helpers ----

fs::path fs_normalize(const fs::path& path) {
  // Rebuilds the path element by element: "a/./b//c/../d" becomes "a/b/d" when c is no link.
  // Because links are looked up on disk, the result can depend on the file system and, for a
  // relative path, on the current folder.
  fs::path result;
  for (const fs::path& element : path) {
    if (IsDotElement(element)) continue;
    if (!IsDotDotElement(element)) {
      result /= element;
      continue;
    }
    // "x/.." is x's folder unless x is a symbolic link, whose ".." is the link target's.
    std::error_code ec;
    bool bSymlink = !result.empty() && fs::is_symlink(fs::symlink_status(result, ec)) && !ec;
    // A ".." kept after a link forces the next one to be kept too: parent_path would cancel the
    // ".." itself and turn "link/../.." into "link".
    if (bSymlink || IsDotDotElement(result.filename()))
      result /= element;
    else
      result = result.parent_path();
  }
  return result;
}

CBWString fs_normalize(const CBWString& strPath) { return fs_to_string(fs_normalize(BytePath(strPath))); }

// Purely lexical: no disk access and no link resolving. Two paths with the same root are compared
// by what follows it, "/a/b/c" against "/a/d" giving "../b/c": "a" is shared, "d" costs one "..",
// and "b/c" is appended. Differing roots, or a rooted path with a relative base, leave the path
// unchanged.
fs::path fs_get_relative_path(const fs::path& path, const fs::path& base) {
  if (path.has_root_path()) {
    if (base.has_root_path() && path.root_path() == base.root_path())
      return fs_get_relative_path(path.relative_path(), base.relative_path());
    return path;
  }
  if (base.has_root_path()) {
    BW_LOG_ERROR(BWCOMMON, "Can't uncomplete a relative path from a rooted base");
    return path;
  }

  fs::path::const_iterator itPath = path.begin();
  fs::path::const_iterator itBase = base.begin();
  while (itPath != path.end() && itBase != base.end()) {
    if (IsDotElement(*itPath)) {
      ++itPath;
    } else if (IsDotElement(*itBase)) {
      ++itBase;
    } else if (*itPath == *itBase) {
      ++itPath;
      ++itBase;
    } else {
      break;
    }
  }

  fs::path result;
  // A "." left in the base names the folder already climbed to: it needs no "..".
  for (; itBase != base.end(); ++itBase)
    if (!IsDotElement(*itBase)) result /= "..";
  for (; itPath != path.end(); ++itPath) result /= *itPath;
  // Equal paths leave nothing over; "." then names the folder, where an empty path would name
  // none.
  return result.empty() ? fs::path(".") : result;
}

CBWString fs_get_relative_path(const CBWString& strPath, const CBWString& strBase) {
  return fs_to_string(fs_get_relative_path(BytePath(strPath), BytePath(strBase)));
}

bool fs_make_filename_friendly(CBWString& strText) {
  for (char& ch : strText)
    if (STR_INVALID_FILENAME_CHARS.find(ch) != CBWString::npos) ch = '_';
  return true;
}

// strOut is cleared before the inputs are read, so it must be neither of them.
bool fs_join(const CBWString& strLeft, const CBWString& strRight, CBWString& strOut) {
  strOut.clear();
  fs::path left;
  fs::path right;
  if (!fs_to_path(strLeft, left) || !fs_to_path(strRight, right)) return false;
  // operator/ would silently drop the left side for a rooted right-hand part.
  if (BW_CHECK_FAILED(!right.has_root_path())) return false;
  strOut = fs_to_string(left / right);
  return true;
}
