// The command line of velmora_pocket_server: CONTROL_PORT LIBRARIAN_PORT MEMCACHE_ADDRESS.
// Free function without state.
#pragma once

#include "common/conversion/int_text.h"
#include "common/text/bw_string.h"

struct PocketServerArgs {
  int nControlPort = 0;
  int nLibrarianPort = 0;
  CBWString strMemCacheAddress;
};

// A decimal port from 1 to 65535, or 0.
inline int ParsePocketServerPort(const char* szText) {
  int nPort = 0;
  if (!CInt::FromString(CBWString(szText), nPort)) return 0;
  return nPort > 0 && nPort <= 65535 ? nPort : 0;
}

// False for any other number of arguments or a port that is not one.
inline bool ParsePocketServerArgs(int argc, const char* const* argv, PocketServerArgs& rArgs) {
  if (argc != 4) return false;
  rArgs.nControlPort = ParsePocketServerPort(argv[1]);
  rArgs.nLibrarianPort = ParsePocketServerPort(argv[2]);
  rArgs.strMemCacheAddress = CBWString(argv[3]);
  return rArgs.nControlPort != 0 && rArgs.nLibrarianPort != 0;
}
