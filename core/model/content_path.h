// Checks on names that come from outside the process (archives, documents, warehouse
// replies) before they become paths or folder names. Stateless; any thread.
#pragma once

#include <string>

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
// True when the path is absolute, names more than the root folder, is valid UTF-8 and holds
// no NUL byte: what a path a client names in a request must be before anything else is
// asked of it (such as whether it begins with a folder's own spelling, which may hold ".."
// and "."). pStrWhy receives the reason when it is not.
bool IsPlainAbsolutePath(const CBWString& strPath, CBWString* pStrWhy = nullptr);
// True when the path names a local folder by an absolute path that is otherwise as safe as
// a relative one (IsPlainAbsolutePath, and no ".." element): a folder a client names in a
// request (a folder of archives). pStrWhy receives the reason when it is not.
bool IsSafeAbsoluteFolderPath(const CBWString& strPath, CBWString* pStrWhy = nullptr);
// Why a name the disk gave (one folder entry) would not be read back as itself from a chunk
// list, or empty when it would. A chunk list is XML, which holds no control character but
// tab, newline and return and no U+FFFE or U+FFFF, and its reader takes '\' for a separator
// (the warehouse's documents are written so); a name that is not UTF-8 has no text form at
// all. Such a name is refused where a layer is made of a folder's files: read back it would
// name another file, or none.
CBWString WhyChunkListCannotCarry(const std::string& strName);
// True when the text is a content hash usable as a folder name: exactly 64 lowercase
// hexadecimal characters.
bool IsValidContentHash(const CBWString& strHash);

#include <filesystem>

// True when the path, with every symbolic link of its existing part resolved, lies inside
// the folder (or is the folder itself when bAllowSelf). Used before removing below a layer
// folder, and before loading code from one, so that a link inside it cannot lead the work
// elsewhere. (What is written below a folder goes through platform::FolderWriter.)
bool IsPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder, bool bAllowSelf);
