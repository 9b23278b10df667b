// What a folder holds, read without following a link, to compare before and after a run:
// whether anything outside what a program may touch was written, renamed or removed.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace velmora_test {

// Per path relative to the folder: "folder", "link to <target>", "file: <content>" (a file
// over 1 MiB by its size) or "other". A folder far deeper than a test makes is told by its
// first 16 levels; a product folder's ownership lock (".librarian.lock", which names
// whichever service holds it) is left out. Empty where the folder is missing.
using FolderSnapshot = std::map<std::string, std::string>;
FolderSnapshot TakeSnapshot(const std::filesystem::path& folder);

}  // namespace velmora_test
