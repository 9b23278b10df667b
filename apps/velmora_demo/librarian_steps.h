// The librarian road as a game page's client walks it, without a page: the status and
// cost of an install, the install authorized with a progress bar, the installed files
// (checked against the published folder when one is given) and a play petition. The
// client starts the librarian service, which the caller ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/warehouse/cw_connect_data.h"

struct LibrarianStepsInput {
  std::string strProduct;
  std::string strRelease;
  std::string strHost;
  int nPort = 0;
  std::filesystem::path contentRoot;
  std::filesystem::path source;  // empty: the installed files are listed, not checked
  std::chrono::seconds tdBound{120};
};

bool RunLibrarianSteps(const LibrarianStepsInput& rInput);
