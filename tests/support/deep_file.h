// Files whose whole path is longer than the system takes in one call (PATH_MAX, 4,096 bytes):
// what an unpacking writes one folder after the other, and a save's copy of a path its listing
// takes. Each folder on the way is made and opened in the one before, so no call is given the
// whole path. Stateless; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velmora_test {

// A relative path of exactly nBytes bytes ('/' between its names): folders of 200 bytes
// named each by a letter of its own, then a file name of what remains (1 to 250 bytes).
std::string PathOfLength(size_t nBytes);

// Writes strContent into the file strRel below folder (its folders made where missing),
// replacing one there; false with the cause in rStrWhy.
bool WriteBelow(const std::filesystem::path& folder, const std::string& strRel, const std::string& strContent,
                std::string& rStrWhy);

// The bytes of the file strRel below folder; false with the cause in rStrWhy.
bool ReadBelow(const std::filesystem::path& folder, const std::string& strRel, std::string& rStrOut,
               std::string& rStrWhy);

}  // namespace velmora_test
