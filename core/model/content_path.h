// Checks on names that come from outside the process (archives, documents, warehouse
// replies) before they become paths or folder names. Stateless; any thread.
#pragma once

#include "common/text/bw_string.h"

// The one check for paths and names that come from outside the process (archives,
// documents, warehouse replies, pages) before they are joined below a folder; every
// reader, writer and extractor calls these. '/' and '\' both count as separators, since
// '\' is turned into '/' when stored.

// What a relative path may be besides safe.
struct SRelativePathRules {
  // Whether it may name the folder it is joined to ("." or "./.").
  bool bAllowFolderItself = true;
  // Whether it must be valid UTF-8: text from a document or an archive must; a name the
  // disk gave (listed into a chunk) is kept as its bytes.
  bool bRequireUTF8 = true;
};

// True when the path is not empty, relative, holds no ".." element and no NUL byte, and
// follows the rules. pStrWhy receives the reason when it is not.
bool IsSafeRelativeContentPath(const CBWString& strPath, CBWString* pStrWhy = nullptr,
                               const SRelativePathRules& rules = {});
// The one form a safe relative path is kept and used in, so that the name a file is written
// under, the name a listing records and the name a removal looks for are the same: '\'
// becomes '/' and empty and "." elements are dropped ("./a\.//b/" is "a/b"); a path that
// names the folder itself becomes ".". False, with strNormalOut unchanged and the reason in
// pStrWhy, when IsSafeRelativeContentPath refuses the path.
bool NormalizeRelativeContentPath(const CBWString& strPath, CBWString& strNormalOut, CBWString* pStrWhy = nullptr,
                                  const SRelativePathRules& rules = {});
// True when the name is exactly one folder or file name: valid UTF-8, not empty, not "."
// or "..", without separators or NUL bytes. pStrWhy receives the reason when it is not.
bool IsSafeFolderName(const CBWString& strName, CBWString* pStrWhy = nullptr);
// True when the path names a local folder by an absolute path that is otherwise as safe as
// a relative one (no ".." element, no NUL byte, valid UTF-8): a folder a client names in a
// request (a save folder, a folder of archives). pStrWhy receives the reason when it is not.
bool IsSafeAbsoluteFolderPath(const CBWString& strPath, CBWString* pStrWhy = nullptr);
// True when the text is a content hash usable as a folder name: exactly 64 lowercase
// hexadecimal characters.
bool IsValidContentHash(const CBWString& strHash);

#include <filesystem>
#include <string>
#include <unordered_set>

// True when the path, with every symbolic link of its existing part resolved, lies inside
// the folder (or is the folder itself when bAllowSelf). Used before writing or removing
// below a layer folder, so that a link inside it cannot lead the work elsewhere.
bool IsPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder, bool bAllowSelf);

// What readying a file's place below a folder came to (PrepareWriteTarget).
enum class WriteTargetResult {
  READY,          // the folders above the target exist inside the folder; no link at the target
  OUTSIDE,        // the target's folder lies, through a link, outside the folder
  CREATE_FAILED,  // the folders above the target could not be created
  REMOVE_FAILED,  // a link at the target could not be removed
};

// Readies the place of a file about to be written at target, a path joined below folder
// from a checked relative path: the existing part of the target's folder is checked before
// anything is created (so a link out of the folder never gets folders made behind it), the
// missing folders are created and checked again, and a link at the target itself is
// removed so that the write replaces the link, not what it names. Archive and export
// readers report the result in their own words.
//
// pCheckedFolders, when given, remembers the target folders found inside the folder, so
// that a series of writes into the same folders resolves each of them once, and a folder
// below one found inside (or below the folder itself) is looked at element by element from
// there instead of being resolved from "/". Share it only
// among writes below one folder that make regular files and folders, never links, while
// nothing else changes that folder: then a folder found inside stays inside.
using WriteTargetFolders = std::unordered_set<std::string>;
WriteTargetResult PrepareWriteTarget(const std::filesystem::path& folder, const std::filesystem::path& target,
                                     WriteTargetFolders* pCheckedFolders = nullptr);
// The same without looking at the target itself (never REMOVE_FAILED), for a writer that
// creates the file exclusively and so replaces a link there instead of following it.
WriteTargetResult PrepareWriteFolder(const std::filesystem::path& folder, const std::filesystem::path& target,
                                     WriteTargetFolders* pCheckedFolders = nullptr);

// True when the result is READY; otherwise logs why the record's file cannot be written, in
// the words of the reader of szRecordKind ("chunk archive", "failed-save export"). A folder
// that could not be made is this machine's failure: pStrWhy, when given, receives the
// system's reason.
bool IsWriteTargetReady(WriteTargetResult eResult, const std::filesystem::path& target, const char* szRecordKind,
                        unsigned uRecord, CBWString* pStrWhy = nullptr);
