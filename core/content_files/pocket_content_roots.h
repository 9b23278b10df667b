// CPocketContentRoots: where the files that a pocket description names may lie. A pocket
// description comes from a web page and its product file decides which game module the
// game client loads, so every path it names must resolve inside the content roots: the
// user's and the machine's "Brackwater Software" folders.
//
// Static functions without state; any thread (they read HOME / XDG_DATA_HOME on each call).
#pragma once

#include <filesystem>
#include <vector>

#include "common/text/bw_string.h"

class CPocketContentRoots {
 public:
  // The content roots in look-up order, the user's first (when it can be found), then the
  // machine's; whether or not they exist.
  static std::vector<std::filesystem::path> GetRoots();

  // Resolves a path named by a pocket description. A rooted path must lie inside a root
  // (symbolic links of its existing part resolved); a relative one is taken below the
  // first root that holds it, else below the first root, and must stay inside it. False,
  // with the reason in strWhy, for a path that is empty, holds NUL or invalid UTF-8, or
  // leads outside the roots.
  static bool ResolvePath(const CBWString& strPath, CBWString& strResolved, CBWString& strWhy);

  // The product file of the named product under the system content folder: the existing
  // product folder (the user's root wins), else one created under the first root that
  // exists (the machine's before the user's), joined with "product.xml". The name must be
  // a single folder name. Stands in for CProduct::GetSystemProductFile until the content
  // locator offers it.
  static bool GetSystemProductFile(const CBWString& rStrProduct, CBWString& rStrProductFile);
};
