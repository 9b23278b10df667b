// CPocketContentRoots: where the files that a pocket description names may lie. A pocket
// description comes from a web page and its product file decides which game module the
// game client loads, so every path it names must resolve inside the content roots: the
// user's and the machine's "Brackwater Software" folders, the roots of the system content
// locator (CSystemContentRoots).
//
// Static functions without state; any thread (they read HOME / XDG_DATA_HOME on each call).
#pragma once

#include <filesystem>
#include <vector>

#include "common/text/bw_string.h"

class CPocketContentRoots {
 public:
  // The system content locator's roots in look-up order, the user's first (when it can be
  // found), then the machine's; whether or not they exist.
  static std::vector<std::filesystem::path> GetRoots();

  // Resolves a path named by a pocket description. A rooted path must lie inside a root
  // (symbolic links of its existing part resolved); a relative one is taken below the
  // first root that holds it, else below the first root, and must stay inside it. False,
  // with the reason in strWhy, for a path that is empty, holds NUL or invalid UTF-8, or
  // leads outside the roots.
  static bool ResolvePath(const CBWString& strPath, CBWString& strResolved, CBWString& strWhy);
};
