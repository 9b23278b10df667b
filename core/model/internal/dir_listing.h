// Walking a directory tree for the file lists of chunks and layers without following a
// symbolic link into a loop. Stateless helpers; any thread.
#pragma once

#include <filesystem>
#include <set>

namespace model_internal {

// The real folders on the path from the start of a walk down to the current folder.
using FolderChain = std::set<std::filesystem::path>;

// True when the folder (reached through a link, possibly) is already on the chain, so
// descending into it would loop. The caller adds and removes the folder around the descent
// through the returned real path.
bool WouldLoop(const std::filesystem::path& folder, const FolderChain& chain, std::filesystem::path& realOut);

}  // namespace model_internal
