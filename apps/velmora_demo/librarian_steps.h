// The librarian road as a game page's client walks it, without a page: the status and
// cost of an install, the install authorized with a progress bar, the installed files
// (checked against the published folder when one is given) and a play petition. The
// client starts the librarian service, which the caller ends.
//
// A proxy that asks for credentials is answered as the update page answers it: the
// petition thread hands the librarian the credentials and files the petition again. They
// are the ones given here, else the system's (the keychain, then the prompt, which needs a
// display). Credentials the proxy refuses end the road; the password is never printed.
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
  CProxyCredentials objProxyLogin;  // empty: the system's credentials for the proxy
};

bool RunLibrarianSteps(const LibrarianStepsInput& rInput);
