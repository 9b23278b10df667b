// Checks on names that come from outside the process (archives, documents, warehouse
// replies) before they become paths or folder names. Stateless; any thread.
#pragma once

#include "common/text/bw_string.h"

// True when the path is relative, not empty, holds no ".." element and no NUL byte
// ('/' and '\' both count as separators). strWhy receives the reason when it is not.
bool IsSafeRelativeContentPath(const CBWString& strPath, CBWString* pStrWhy = nullptr);
// True when the text is a content hash usable as a folder name: exactly 64 lowercase
// hexadecimal characters.
bool IsValidContentHash(const CBWString& strHash);
// True when the text can name one folder or file: a safe relative path of a single element
// (no separator, not "." or ".."). strWhy receives the reason when it is not.
bool IsSafeContentName(const CBWString& strName, CBWString* pStrWhy = nullptr);

#include <filesystem>

// True when the path, with every symbolic link of its existing part resolved, lies inside
// the folder (or is the folder itself when bAllowSelf). Used before writing or removing
// below a layer folder, so that a link inside it cannot lead the work elsewhere.
bool IsPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder, bool bAllowSelf);
