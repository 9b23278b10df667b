// Hashing the content of one file for chunk identities. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/text/bw_string.h"

namespace platform {
class BytesFingerprint;
class HeldFolder;
class ReadOnlyFile;
}  // namespace platform

namespace model_internal {

// The SHA-256 (CSHA256Hasher, 64 lowercase hex characters) and byte count of a file's
// content, read in bounded pieces. Plain reads, not a memory map: layers hold many small
// files, and mapping and unmapping each one costs several times the hashing itself. The file
// is opened never waiting and only as a regular file (platform::ReadOnlyFile::OpenPath): a
// named pipe at its name fails it, named in the log. fnGoOn, when given, is asked before
// each piece: false ends the hashing of a large file there (false is returned, nothing
// logged), so that a quit does not wait for gigabytes.
bool HashFileContent(const std::filesystem::path& path, CBWString& strHashOut, uint64_t& uSizeOut,
                     const std::function<bool()>& fnGoOn = {});
// The same for the file strRelPath ('/' as separator) below the folder held as rFolder,
// opened through no link, one element after the other from the folder, never by its whole
// path (platform::ReadOnlyFile::OpenBelow): so a path of any length below the folder is
// hashed. A file that cannot be opened so (a link on its way, not a regular file, gone)
// fails it, the log naming it as named (its whole path, for the reader of the log only).
bool HashFileBelow(const platform::HeldFolder& rFolder, const std::string& strRelPath,
                   const std::filesystem::path& named, CBWString& strHashOut, uint64_t& uSizeOut,
                   const std::function<bool()>& fnGoOn = {});
// The same for a file already open, read from where it stands to its end; with pBytes, the
// very bytes hashed are taken into that fingerprint too, in the same reading.
bool HashOpenFile(platform::ReadOnlyFile& rFile, CBWString& strHashOut, uint64_t& uSizeOut,
                  const std::function<bool()>& fnGoOn = {}, platform::BytesFingerprint* pBytes = nullptr);

}  // namespace model_internal
