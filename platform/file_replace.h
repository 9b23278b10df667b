// Replacing a document on disk in one step. Stateless; any thread.
#pragma once

#include <string>

namespace platform {

// Puts the file strFrom in place of strTo with one rename, replacing an existing strTo:
// at any moment, also after a crash or power loss, strTo is either the old file or the
// complete new one, never missing or partial. strFrom's data is flushed to disk before the
// rename and the folder after it. Both must be in the same folder (file system); strTo
// must not be a folder. False with the system error in nError; strTo is then unchanged.
bool ReplaceFile(const std::string& strFrom, const std::string& strTo, int& nError);

}  // namespace platform
