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
