// CSystemContentRoots: the content roots of the machine and of the user, and the
// process-wide content locator over them. Static members only.
//
// Thread-safe: the locator is built once, on first use, before any caller sees it, and is
// only read afterwards.
#pragma once

#include "common/text/bw_string.h"
#include "core/model/content_locator.h"

class CSystemContentRoots {
 public:
  CSystemContentRoots() = delete;

  // The process-wide locator over the machine's content root, then the user's
  // ("<Application Support>/Brackwater Software" of each, see platform/app_support.h), so
  // look-ups prefer the user's root. A root missing at the first call is left out for the
  // life of the process.
  static const CContentLocator& GetSystemContentLocator();
  // The roots that locator is built from, in the same order, whether or not they exist
  // now; read afresh on each call. For checks that must also accept a root made later.
  static CBWString::StringList GetSystemContentRoots();
};
