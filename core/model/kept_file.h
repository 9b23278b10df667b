// Keeping a file of an installed layer folder in the new folder of a layer: the file is
// taken only once it is shown to be the wanted one (reached without any link, a regular
// file, of the wanted size, with the wanted SHA-256), and it is that very file that gets
// the new name. So neither damaged bytes nor a file that lies elsewhere (behind a link in the
// folder, or the folder itself a link) ever enter a new layer folder. The new folder counts
// with the file as it was before its bytes were checked (its size and times read through the
// descriptor they are read through), so that a write while they are read is seen at the new
// folder's name. A file that the plan's last look at the disk hashed, and that has not been
// written since, is taken with the hash the look found instead of being read a second time,
// except where its times have no part of a second. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/text/bw_string.h"

namespace platform {
class FolderWriter;
class HeldFolder;
}  // namespace platform
class CFileHashMemo;

// What keeping a file came to.
enum class KeptFileResult {
  KEPT,     // target is now the checked file (a hard link, or a checked copy)
  CHANGED,  // the file is not the wanted one, or cannot be read: it must be written anew
  FAILED,   // the file is the wanted one, but target could not be made on this machine
  STOPPED,  // fnGoOn stopped the check: nothing is there
};

// The source folder as the plan's looks at the disk knew it (by its path), and what keeping
// files from it read.
struct LookedFolder {
  const CFileHashMemo* pMemo = nullptr;
  std::filesystem::path path;
  uint64_t uFilesAsLooked = 0;  // taken with the hash a look found
  uint64_t uBytesRead = 0;      // read to check the others
};

// Puts the file strRelPath ('/' as separator) of the held folder under the same path below
// what target writes once its bytes are checked against uSize and strHash: a hard link of
// the file that was checked, so that it keeps its inode, time and bytes on disk; where no
// link can be made, a copy whose bytes are checked again. An entry already there is
// replaced. CHANGED leaves nothing there and logs why; FAILED gives the system's reason in
// pStrWhy, when given. pLooked, when given, is source as the looks knew it. fnGoOn, when
// given, is asked between the pieces of the file read to check it, and of a copy and of its
// check: false ends them there (STOPPED, nothing left), so that a quit does not wait for a
// large file.
KeptFileResult KeepCheckedFile(const platform::HeldFolder& source, const std::string& strRelPath, uint64_t uSize,
                               const CBWString& strHash, platform::FolderWriter& target, CBWString* pStrWhy = nullptr,
                               LookedFolder* pLooked = nullptr, const std::function<bool()>& fnGoOn = {});
