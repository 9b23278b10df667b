/*
 * Walks a folder tree and describes its entries as text in a map, so that two walks can be
 * compared entry by entry.
 */
#include "tests/support/folder_snapshot.h"

#include <system_error>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace velmora_test {

FolderSnapshot TakeSnapshot(const fs::path& folder) {
  FolderSnapshot objSnapshot;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return objSnapshot;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The folder's direct entries have depth 0; a folder at depth 16 is still recorded but not
    // entered.
    if (it.depth() >= 16) it.disable_recursion_pending();
    const std::string strRel = fs::relative(it->path(), folder).string();
    if (it->path().filename() == ".librarian.lock") continue;
    const fs::file_status status = it->symlink_status(ec);
    // A file of exactly 1048576 bytes is still held by content; one byte more gives "file of
    // 1048577 bytes".
    if (fs::is_symlink(status))
      objSnapshot[strRel] = "link to " + fs::read_symlink(it->path(), ec).string();
    else if (fs::is_regular_file(status))
      objSnapshot[strRel] = fs::file_size(it->path()) > (1 << 20)
                                ? "file of " + std::to_string(fs::file_size(it->path())) + " bytes"
                                : "file: " + ReadFile(it->path());
    else if (fs::is_directory(status))
      objSnapshot[strRel] = "folder";
    else
      objSnapshot[strRel] = "other";
  }
  return objSnapshot;
}

}  // namespace velmora_test
